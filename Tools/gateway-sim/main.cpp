// gateway-sim: a scripted gateway server for gateway-console. See --help.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "Tools/gateway-sim/cli.hpp"
#include "Tools/gateway-sim/gateway_sim.hpp"

namespace {

std::mutex outMu;  // keeps lines whole between the simulator's thread and main

std::string Stamp() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return fmt::format("{:%H:%M:%S}.{:03}", fmt::localtime(std::chrono::system_clock::to_time_t(now)), ms);
}

}  // namespace

int main(int argc, char** argv) {
    gcsim::SimOptions options;
    if (int rc = gcsim::ParseCommandLine(argc, argv, options, std::cout, std::cerr); rc >= 0) return rc;

    // The simulator's thread inherits this mask, so the signals reach sigwait below only. A parent
    // may have left them ignored (background jobs get SIGINT ignored); take them back first.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    gcsim::GatewaySim sim(options);
    sim.SetLog([](std::string_view line) {
        std::lock_guard lk(outMu);
        std::fprintf(stderr, "%s %.*s\n", Stamp().c_str(), static_cast<int>(line.size()), line.data());
        std::fflush(stderr);
    });
    if (options.trace) {
        sim.SetTrace([](const gcsim::TraceEvent& e) {
            std::lock_guard lk(outMu);
            std::fprintf(stdout, "%s\n", gcsim::FormatTrace(e).c_str());
            std::fflush(stdout);
        });
    }
    std::string endpoint;
    try {
        endpoint = sim.Start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gateway-sim: %s\n", e.what());
        return 1;
    }
    {
        std::lock_guard lk(outMu);
        // The seed is printed in every run, so any run can be repeated with --seed.
        std::fprintf(stderr, "%s %s; seed %llu%s\n", Stamp().c_str(), gcsim::DescribeImpairment(options).c_str(),
                     static_cast<unsigned long long>(sim.Seed()), options.seed ? "" : " (random)");
        std::fflush(stderr);
        std::fprintf(stdout, "listening %s\n", endpoint.c_str());
        std::fflush(stdout);
    }

    int sig = 0;
    sigwait(&stopSignals, &sig);
    {
        std::lock_guard lk(outMu);
        std::fprintf(stderr, "%s stopping on signal %d\n", Stamp().c_str(), sig);
        std::fflush(stderr);
    }
    sim.Stop();
    return 0;
}
