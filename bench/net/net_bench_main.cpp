// The main of the network benchmarks: this thread is the main thread, the monitor hears the link,
// the engine's own log is quiet, and the network reads as reachable (loopback only).
#include <benchmark/benchmark.h>

#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/log.hpp"
#include "Engine/core/network.hpp"
#include "Engine/runtime/executor.hpp"

int main(int argc, char** argv) {
    eng::InstallMainThread();
    TaskExt::Init();
    Monitor::LinkMonitor::SubscribeToLink();
    eng::enginelog::SetOutputEnabled(false);
    eng::network::ForceReachability(eng::network::Reachability::LocalNetwork);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
