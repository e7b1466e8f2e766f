// The frame loop serves work posted between frames at once instead of at the next frame, and
// on demand runs frames only when one is due.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "Engine/core/frame_loop.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/world.hpp"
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

// On demand, a frame runs only for a cause: a request from any thread, a component's deadline,
// drained work or a stop; never more often than the rate.
TEST(FrameLoop, OnDemandRunsAFrameOnlyWhenOneIsDueAndAtMostAtItsRate) {
    eng::FrameLoop loop(20);  // 50 ms between frames at most
    loop.SetOnDemand(true);
    struct Counter : eng::Behaviour {
        std::vector<std::chrono::steady_clock::time_point> frames;
        std::chrono::steady_clock::time_point dueAt{};
        void Update() override {
            frames.push_back(std::chrono::steady_clock::now());
            if (dueAt != std::chrono::steady_clock::time_point{} && frames.back() < dueAt) eng::frame::RequestAt(dueAt);
        }
    };
    eng::World::Get().Clear();
    auto counter = eng::World::Get().CreateEntity("counter")->AddComponent<Counter>();
    auto runFor = [&](std::chrono::milliseconds span, const std::function<void()>& during) {
        counter->frames.clear();
        std::thread other(during);
        const auto end = std::chrono::steady_clock::now() + span;
        loop.Run([&] {
            if (std::chrono::steady_clock::now() >= end) return true;
            eng::frame::RequestAt(end);
            return false;
        });
        other.join();
    };

    // Idle: the first frame and the one at the end of the span, nothing in between.
    runFor(400ms, [] {});
    EXPECT_LE(counter->frames.size(), 3u);

    // A request from another thread while the loop sleeps: a frame at once.
    std::chrono::steady_clock::time_point asked{};
    runFor(400ms, [&] {
        std::this_thread::sleep_for(200ms);
        asked = std::chrono::steady_clock::now();
        eng::frame::Request();
    });
    auto answered = std::find_if(counter->frames.begin(), counter->frames.end(), [&](auto t) { return t >= asked; });
    ASSERT_NE(answered, counter->frames.end());
    EXPECT_LT(*answered - asked, 20ms);

    // A component's deadline 200 ms on: its frame then, not before and not much after.
    const auto start = std::chrono::steady_clock::now();
    counter->dueAt = start + 200ms;
    runFor(400ms, [] {});
    counter->dueAt = {};
    auto atDeadline = std::find_if(counter->frames.begin(), counter->frames.end(), [&](auto t) { return t >= start + 200ms; });
    ASSERT_NE(atDeadline, counter->frames.end());
    EXPECT_LT(*atDeadline - (start + 200ms), 30ms);
    EXPECT_LE(counter->frames.size(), 4u) << "frames without a cause";

    // Requests without pause: frames at the rate (20 a second), not one per request.
    runFor(500ms, [] {
        for (const auto end = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < end;) {
            eng::frame::Request();
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_GE(counter->frames.size(), 7u);
    EXPECT_LE(counter->frames.size(), 12u);
    eng::World::Get().Clear();
}
