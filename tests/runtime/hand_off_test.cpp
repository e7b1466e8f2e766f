// Hand-offs between threads: no posted item is ever left without a taker, whatever the spacing
// of the posts; a main-thread wait ends at a post, a wake or its deadline; no waiting thread
// spends CPU time.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "Engine/runtime/async.hpp"
#include "Engine/runtime/executor.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Busy-waits, so that gaps of a few microseconds between posts are what they say.
void busyFor(std::chrono::microseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
    }
}

double cpuMs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
double threadCpuMs() { return cpuMs(CLOCK_THREAD_CPUTIME_ID); }
double processCpuMs() { return cpuMs(CLOCK_PROCESS_CPUTIME_ID); }

// Counts items and lets the test thread wait for a total with a deadline.
struct Tally {
    std::mutex m;
    std::condition_variable cv;
    int ran = 0;
    void Add() {
        std::lock_guard lock(m);
        ++ran;
        cv.notify_all();
    }
    bool WaitFor(int total, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return ran >= total; });
    }
};

}  // namespace

// Posts from two threads, back to back and spaced, so that items land while workers run, while
// they are about to park and while every worker is parked.
TEST(HandOff, PoolRunsEveryItemOnceWhateverTheSpacing) {
    for (const auto maxGap : {0us, 60us, 400us, 2000us}) {
        SCOPED_TRACE(testing::Message() << "gaps up to " << maxGap.count() << " us");
        constexpr int kPerPoster = 300;
        std::vector<std::atomic<int>> runs(2 * kPerPoster);
        Tally tally;
        {
            eng::ThreadPool pool(3);
            std::vector<std::thread> posters;
            for (int p = 0; p < 2; ++p)
                posters.emplace_back([&, p] {
                    std::mt19937 rng(static_cast<unsigned>(17 + p));
                    std::uniform_int_distribution<long> gap(0, maxGap.count());
                    for (int i = 0; i < kPerPoster; ++i) {
                        const int id = p * kPerPoster + i;
                        pool.Post([&, id] {
                            runs[static_cast<std::size_t>(id)].fetch_add(1);
                            tally.Add();
                        });
                        busyFor(std::chrono::microseconds(gap(rng)));
                    }
                });
            for (auto& t : posters) t.join();
            ASSERT_TRUE(tally.WaitFor(2 * kPerPoster, 10s)) << "ran " << tally.ran << " of " << 2 * kPerPoster;
        }  // the pool joins its workers here
        for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
    }
}

// A worker takes a job that blocks; an item posted next must still run at once on another
// worker, whether it lands before or after the blocking job was taken.
TEST(HandOff, ABlockingJobDoesNotHoldBackTheNextItem) {
    for (const auto gap : {0us, 200us}) {
        SCOPED_TRACE(testing::Message() << "next item " << gap.count() << " us after the blocking one");
        eng::ThreadPool pool(2);
        Tally warm;
        pool.Post([&] { warm.Add(); });
        ASSERT_TRUE(warm.WaitFor(1, 5s));

        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        pool.Post([&] {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
        });
        busyFor(gap);
        Tally next;
        pool.Post([&] { next.Add(); });
        const bool ranWhileBlocked = next.WaitFor(1, 5s);
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        EXPECT_TRUE(ranWhileBlocked);
    }
}

// A wait right after posted work ran (where the next step of an exchange usually follows) ends
// at the post, at a wake, or at its deadline.
TEST(HandOff, MainWaitEndsAtPostWakeOrDeadline) {
    enum class Event { Post, Wake, None };
    struct Case {
        Event event;
        std::chrono::milliseconds deadline;
        bool expectWork;
        const char* name;
    };
    for (const Case c : {Case{Event::Post, 5000ms, true, "post"}, Case{Event::Wake, 5000ms, false, "wake"},
                         Case{Event::None, 20ms, false, "deadline"}}) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> ran{false};
        eng::MainQueue().Post([] {});
        ASSERT_EQ(eng::MainQueue().Drain(), 1u);

        std::thread other;
        if (c.event != Event::None)
            other = std::thread([&] {
                std::this_thread::sleep_for(1ms);
                if (c.event == Event::Post) eng::MainQueue().Post([&] { ran = true; });
                else eng::MainQueue().Wake();
            });
        const auto t0 = Clock::now();
        const bool work = eng::MainQueue().WaitForWork(t0 + c.deadline);
        const auto took = Clock::now() - t0;
        if (other.joinable()) other.join();

        EXPECT_EQ(work, c.expectWork);
        if (c.event == Event::None) {
            EXPECT_GE(took, c.deadline);
        }
        EXPECT_LT(took, 500ms) << "the wait went on past its event";
        eng::MainQueue().Drain();
        EXPECT_EQ(ran.load(), c.event == Event::Post);
    }
}

// A wait sleeps, also right after posted work ran; a parked worker and the I/O thread likewise
// spend no CPU time while nothing happens.
TEST(HandOff, WaitingThreadsDoNotSpin) {
    eng::Pool().Post([] {});
    auto d = eng::Delay(1ms);
    ASSERT_TRUE(eng::PumpUntilDone(d, 5s));
    eng::MainQueue().Post([] {});
    ASSERT_EQ(eng::MainQueue().Drain(), 1u);
    const double process0 = processCpuMs();
    const double cpu0 = threadCpuMs();
    const auto t0 = Clock::now();
    EXPECT_FALSE(eng::MainQueue().WaitForWork(t0 + 60ms));
    EXPECT_GE(Clock::now() - t0, 60ms);
    EXPECT_LT(threadCpuMs() - cpu0, 15.0) << "the main thread's wait spun";
    EXPECT_LT(processCpuMs() - process0, 30.0) << "a thread spun while nothing happened";
}

// A chain of short timers, each started right after the last one completed, runs to its end.
TEST(HandOff, IoCompletionsFollowEachOther) {
    {
        auto chain = []() -> eng::Task<int> {
            int done = 0;
            for (const auto d : {1ms, 0ms, 1ms, 30ms, 1ms, 2ms}) {
                co_await eng::Delay(d);
                ++done;
            }
            co_return done;
        };
        auto t = chain();
        ASSERT_TRUE(eng::PumpUntilDone(t, 5s));
        EXPECT_EQ(t.Result(), 6);
    }
}
