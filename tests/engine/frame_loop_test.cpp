// The frame loop serves work posted between frames at once instead of at the next frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "Engine/core/frame_loop.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/runtime/executor.hpp"

using namespace std::chrono_literals;

TEST(FrameLoop, PostedWorkRunsBetweenFramesWithoutWaitingForTheNextFrame) {
    eng::FrameLoop loop(5);  // 200 ms between frames
    std::vector<std::chrono::nanoseconds> hops;
    std::atomic<bool> done{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(30ms);
        for (int i = 0; i < 20; ++i) {
            std::atomic<bool> ran{false};
            auto sent = std::chrono::steady_clock::now();
            eng::MainQueue().Post([&] {
                hops.push_back(std::chrono::steady_clock::now() - sent);
                ran = true;
            });
            while (!ran) std::this_thread::yield();
        }
        done = true;
    });
    const long framesBefore = eng::frametime::FrameCount();
    ASSERT_TRUE(loop.RunUntil([&] { return done.load(); }, 10s));
    poster.join();
    ASSERT_EQ(hops.size(), 20u);
    std::sort(hops.begin(), hops.end());
    // The median hop is far below one 200 ms frame (generous bound for a loaded machine).
    EXPECT_LT(hops[10], 50ms);
    EXPECT_LT(eng::frametime::FrameCount() - framesBefore, 20) << "hops did not each wait for a frame";
}

TEST(FrameLoop, StopRequestedFromAnotherThreadEndsRun) {
    eng::FrameLoop loop(60);
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        loop.RequestStop();
    });
    auto start = std::chrono::steady_clock::now();
    loop.Run();
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}
