// Hand-offs between threads with the idle spins: no posted item is ever left without a taker,
// whatever the spin and the spacing of the posts; a spinning wait ends at a post, a wake or its
// deadline; an idle main thread does not spin.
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

// Sets the spin for one test and puts the default back.
struct SpinFor {
    explicit SpinFor(std::chrono::microseconds spin) { eng::SetHandOffSpin(spin); }
    ~SpinFor() { eng::SetHandOffSpin(eng::kDefaultHandOffSpin); }
};

// Busy-waits, so that gaps of a few microseconds between posts are what they say.
void busyFor(std::chrono::microseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
    }
}

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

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

// Posts from two threads, spaced below, around and above the spin, so that items land while a
// worker spins, while it stops spinning and while every worker is parked.
TEST(HandOff, PoolRunsEveryItemOnceWhateverTheSpinAndTheSpacing) {
    struct Case {
        std::chrono::microseconds spin;
        std::chrono::microseconds maxGap;
    };
    for (const Case c : {Case{0us, 0us}, Case{0us, 60us}, Case{200us, 0us}, Case{200us, 400us}, Case{50us, 120us},
                         Case{5000us, 2000us}}) {
        SCOPED_TRACE(testing::Message() << "spin " << c.spin.count() << " us, gaps up to " << c.maxGap.count() << " us");
        SpinFor spin(c.spin);
        constexpr int kPerPoster = 300;
        std::vector<std::atomic<int>> runs(2 * kPerPoster);
        Tally tally;
        {
            eng::ThreadPool pool(3);
            std::vector<std::thread> posters;
            for (int p = 0; p < 2; ++p)
                posters.emplace_back([&, p] {
                    std::mt19937 rng(static_cast<unsigned>(17 + p));
                    std::uniform_int_distribution<long> gap(0, c.maxGap.count());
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
        }  // the pool joins its workers here, spinning or not
        for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
    }
}

// The only spinning worker takes a job that blocks; an item posted next must still run at once
// on another worker, whether it lands before or after the spinner took the blocking job.
TEST(HandOff, ABlockingJobDoesNotHoldBackTheNextItem) {
    SpinFor spin(50ms);
    for (const auto gap : {0us, 200us}) {
        SCOPED_TRACE(testing::Message() << "next item " << gap.count() << " us after the blocking one");
        eng::ThreadPool pool(2);
        Tally warm;
        pool.Post([&] { warm.Add(); });
        ASSERT_TRUE(warm.WaitFor(1, 5s));  // its worker now spins for the next item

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

// A wait soon after posted work ran spins first; it must still end at the post, at a wake, or
// at its deadline when that comes before the end of the spin.
TEST(HandOff, MainWaitEndsAtPostWakeOrDeadline) {
    enum class Event { Post, Wake, None };
    struct Case {
        std::chrono::microseconds spin;
        Event event;
        std::chrono::milliseconds deadline;
        bool expectWork;
        const char* name;
    };
    for (const Case c : {Case{0us, Event::Post, 5000ms, true, "no spin, post"},
                         Case{1000ms, Event::Post, 5000ms, true, "long spin, post"},
                         Case{1000ms, Event::Wake, 5000ms, false, "long spin, wake"},
                         Case{1000ms, Event::None, 20ms, false, "long spin, deadline first"},
                         Case{0us, Event::None, 20ms, false, "no spin, deadline"}}) {
        SCOPED_TRACE(c.name);
        SpinFor spin(c.spin);
        std::atomic<bool> ran{false};
        eng::MainQueue().Post([] {});
        ASSERT_EQ(eng::MainQueue().Drain(), 1u);  // the queue just ran work: the next wait spins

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

// The frame loop's waits between frames follow no posted work: they must not spin.
TEST(HandOff, IdleMainWaitDoesNotSpin) {
    {
        SpinFor noSpin(0us);
        // Lets the window after the last posted work pass without spinning.
        eng::MainQueue().WaitForWork(Clock::now() + eng::MainThreadQueue::kHotWindow + 2ms);
    }
    SpinFor spin(100ms);
    const double cpu0 = threadCpuMs();
    const auto t0 = Clock::now();
    EXPECT_FALSE(eng::MainQueue().WaitForWork(t0 + 60ms));
    EXPECT_GE(Clock::now() - t0, 60ms);
    EXPECT_LT(threadCpuMs() - cpu0, 15.0) << "an idle wait spun";
}

// Completions on the I/O thread arrive whether it is still spinning after the last one or has
// parked since, and a chain of short timers (each completion inside the last one's spin) runs.
TEST(HandOff, IoCompletionsArriveDuringAndAfterTheSpin) {
    for (const auto spin : {0us, 200us, 20000us}) {
        SCOPED_TRACE(testing::Message() << "spin " << spin.count() << " us");
        SpinFor setting(spin);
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
