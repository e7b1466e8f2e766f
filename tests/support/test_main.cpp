// Test main: the test thread is the main thread, the process has its own data folder, and the
// engine log is quiet unless GC_TEST_VERBOSE is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/log.hpp"
#include "Engine/runtime/executor.hpp"
#include "Engine/runtime/io.hpp"
#include "tests/support/test_support.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    eng::InstallMainThread();
    TaskExt::Init();
    // Tests that watch a link through the monitor hear it as the console does.
    Monitor::LinkMonitor::SubscribeToLink();
    if (!std::getenv("GC_TEST_VERBOSE")) eng::enginelog::SetOutputEnabled(false);
    gc::test::TempDir dataDir;
    eng::app::SetPersistentDataPath(dataDir.Str());
    int rc = RUN_ALL_TESTS();
    // No I/O completion may run while static objects are destroyed.
    eng::StopIo();
    return rc;
}
