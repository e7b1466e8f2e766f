// The async runtime: eager tasks, resumption on the captured executor, cancellation races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Engine/runtime/async.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;
using eng::Task;

namespace {

Task<int> immediate(int v) { co_return v; }

// A cancelled delay throws out of the co_await, so the failure ends this task too and comes out of
// its `Result()`. The default token leaves the delay uncancelled.
Task<int> afterDelay(int v, std::chrono::milliseconds d, eng::CancellationToken token = {}) {
    co_await eng::Delay(d, token);
    co_return v;
}

// Both flags stay false on a thread that belongs to neither executor, so tests can tell that apart
// from a resumption on the wrong one.
struct Where {
    bool onMain = false;
    bool onPool = false;
};

Where where() { return Where{eng::MainQueue().RunsOnCurrentThread(), eng::Pool().RunsOnCurrentThread()}; }

}  // namespace

TEST(Task, StartsAtOnceAndRunsToFirstWait) {
    bool started = false;
    // The captures live in the closure object, not in the coroutine frame, so `body` must stay
    // alive until the task has completed. The same holds for the other capturing lambdas here.
    auto body = [&]() -> Task<void> {
        started = true;
        co_await eng::Delay(10ms);
    };
    auto t = body();
    EXPECT_TRUE(started);
    // Holds however slowly the test runs: the rest of the body resumes through the main queue,
    // which is not pumped until the next line.
    EXPECT_FALSE(t.IsCompleted());
    ASSERT_TRUE(gc::test::PumpUntil([&] { return t.IsCompleted(); }));
    EXPECT_NO_THROW(t.Result());
}

TEST(Task, SynchronousCompletionNeedsNoSuspension) {
    auto outer = []() -> Task<int> { co_return co_await immediate(3) + co_await immediate(4); };
    auto t = outer();
    ASSERT_TRUE(t.IsCompleted());
    EXPECT_EQ(t.Result(), 7);
}

TEST(Task, AwaitOnMainThreadResumesOnMainThread) {
    Where after;
    auto body = [&]() -> Task<void> {
        co_await eng::Delay(5ms);
        after = where();
    };
    auto t = body();
    ASSERT_TRUE(gc::test::PumpUntil([&] { return t.IsCompleted(); }));
    EXPECT_TRUE(after.onMain);
    EXPECT_FALSE(after.onPool);
}

TEST(Task, AwaitOnPoolResumesOnPool) {
    std::atomic<bool> resumedOnPool{false}, done{false};
    auto body = [&]() -> Task<void> {
        co_await eng::ResumeOnPool();
        co_await eng::Delay(5ms);
        resumedOnPool = where().onPool;
        done = true;
    };
    auto t = body();
    ASSERT_TRUE(t.WaitFor(5s));
    EXPECT_TRUE(done);
    EXPECT_TRUE(resumedOnPool);
}

namespace {
// A free coroutine: its parameters live in the frame, so it may outlive its caller's scope.
Task<void> twoStepsThenFail(std::atomic<int>* steps) {
    co_await eng::Delay(5ms);
    ++*steps;
    co_await eng::Delay(5ms);
    // The last access to the caller's counter. Once the test sees 2 it may return and destroy it,
    // so nothing after this may touch `steps`.
    ++*steps;
    throw std::runtime_error("dropped");
}
}  // namespace

TEST(Task, UnawaitedTaskRunsToItsEndAndItsFailureIsDropped) {
    std::atomic<int> steps{0};
    (void)twoStepsThenFail(&steps);  // handle dropped at once
    // The throw follows the second increment within the same resumption on this thread, so it has
    // already happened when the pump sees 2.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return steps == 2; }));
}

TEST(Task, FailurePropagatesToTheAwaiter) {
    auto failing = []() -> Task<int> {
        co_await eng::Delay(1ms);
        throw std::logic_error("boom");
    };
    auto outer = [&]() -> Task<std::string> {
        try {
            co_await failing();
        } catch (const std::logic_error& e) {
            co_return std::string(e.what());
        }
        // Reached only if the await swallowed the exception; the text then differs from "boom" and
        // the test fails.
        co_return std::string("no failure");
    };
    auto t = outer();
    ASSERT_TRUE(gc::test::PumpUntil([&] { return t.IsCompleted(); }));
    EXPECT_EQ(t.Result(), "boom");
}

TEST(Task, CompletionSourceNeverResumesTheAwaiterInsideTheCall) {
    eng::TaskCompletionSource<int> tcs;
    // A plain bool is enough, because the body starts and resumes on the main thread, which also
    // reads it.
    bool resumed = false;
    auto body = [&]() -> Task<void> {
        co_await tcs.GetTask();
        resumed = true;
    };
    auto t = body();
    tcs.TrySetResult(5);
    EXPECT_FALSE(resumed) << "the continuation must be posted, not run inside TrySetResult";
    ASSERT_TRUE(gc::test::PumpUntil([&] { return resumed; }));
    EXPECT_FALSE(tcs.TrySetResult(6)) << "one-shot";
}

// Cancellation of a delay: before the wait, during it (from another thread), after it.
TEST(Delay, CancellationRaces) {
    using clock = std::chrono::steady_clock;
    {  // before: fails at once
        eng::CancellationTokenSource cts;
        cts.Cancel();
        auto t = eng::Delay(10s, cts.Token());
        // No pumping comes first: a token that is already cancelled must give back a finished
        // task, without starting the 10 s wait.
        ASSERT_TRUE(t.IsCompleted());
        EXPECT_THROW(t.Result(), eng::OperationCanceledException);
    }
    {  // during, from another thread
        eng::CancellationTokenSource cts;
        auto start = clock::now();
        auto t = afterDelay(1, 10s, cts.Token());
        std::thread canceller([&] {
            // Gives the delay time to become pending. The 5 s limits lie well below its 10 s, so
            // only the cancel can end it in time.
            std::this_thread::sleep_for(20ms);
            cts.Cancel();
        });
        ASSERT_TRUE(gc::test::PumpUntil([&] { return t.IsCompleted(); }, 5s));
        canceller.join();
        EXPECT_THROW(t.Result(), eng::OperationCanceledException);
        EXPECT_LT(clock::now() - start, 5s);
    }
    {  // after: no effect
        eng::CancellationTokenSource cts;
        auto t = afterDelay(2, 5ms, cts.Token());
        ASSERT_TRUE(gc::test::PumpUntil([&] { return t.IsCompleted(); }));
        cts.Cancel();
        // The result was stored before the cancel, so reading it must give 2 and not throw.
        EXPECT_EQ(t.Result(), 2);
    }
}

TEST(Delay, WaitsAtLeastItsDuration) {
    auto start = std::chrono::steady_clock::now();
    auto t = afterDelay(1, 50ms);
    ASSERT_TRUE(gc::test::PumpUntil([&] { return t.IsCompleted(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(Delay, ManyConcurrentCancelsFromManyThreads) {
    // Stress the timer/cancellation hand-over: every delay ends exactly once, cancelled or not.
    constexpr int kCount = 200;
    std::vector<eng::CancellationTokenSource> sources(kCount);
    std::vector<Task<void>> delays;
    // Durations run from 0 to 6 ms, so some timers expire before their cancel, some after it and
    // some close to it.
    for (int i = 0; i < kCount; ++i) delays.push_back(eng::Delay(std::chrono::milliseconds(i % 7), sources[i].Token()));
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            // Each thread takes every fourth source from its own start, such as 1, 5, 9 up to 197,
            // so each source is cancelled once and by one thread.
            for (int i = k; i < kCount; i += 4) sources[i].Cancel();
        });
    for (auto& t : threads) t.join();
    // Only completion is checked. `Result()` would throw for the cancelled delays, and which ones
    // those are depends on timing.
    for (auto& d : delays) ASSERT_TRUE(d.WaitFor(5s));
}

TEST(CancellationTokenSource, CancelAfter) {
    eng::CancellationTokenSource cts(30ms);
    EXPECT_FALSE(cts.IsCancellationRequested());
    ASSERT_TRUE(gc::test::PumpUntil([&] { return cts.IsCancellationRequested(); }, 5s));
}

TEST(RunOnPool, RunsOnAWorkerAndReturnsTheValue) {
    auto t = eng::RunOnPool([] { return eng::Pool().RunsOnCurrentThread() ? 42 : -1; });
    ASSERT_TRUE(t.WaitFor(5s));
    EXPECT_EQ(t.Result(), 42);
}

TEST(RunOnPool, JobNotStartedWhenTheTokenIsCancelled) {
    eng::CancellationTokenSource cts;
    cts.Cancel();
    std::atomic<bool> ran{false};
    auto t = eng::RunOnPool([&] { ran = true; }, cts.Token());
    ASSERT_TRUE(t.WaitFor(5s));
    EXPECT_THROW(t.Result(), eng::OperationCanceledException);
    // Leaves a wrongly started job time to run before the flag is read.
    gc::test::PumpFor(20ms);
    EXPECT_FALSE(ran);
}

TEST(RunOnPool, UnwrapsAnAsyncJob) {
    auto t = eng::RunOnPool([]() -> Task<int> {
        co_await eng::Delay(5ms);
        co_return 9;
    });
    ASSERT_TRUE(t.WaitFor(5s));
    // The result is the inner task's 9, not a task: the outer one completes only after the inner
    // one has.
    EXPECT_EQ(t.Result(), 9);
}

TEST(WhenAny, ReportsTheFirstToFinish) {
    auto slow = afterDelay(1, 2s);
    auto fast = afterDelay(2, 5ms);
    auto any = eng::WhenAny(slow, fast);
    ASSERT_TRUE(gc::test::PumpUntil([&] { return any.IsCompleted(); }));
    // The result is the zero-based position of the winner, not its value: `fast` is the second
    // argument and yields 2, so a returned value would fail here.
    EXPECT_EQ(any.Result(), 1);
}

TEST(MainQueue, EveryPostedItemRunsOnceOnTheMainThread) {
    constexpr int kPerThread = 500;
    std::atomic<int> ran{0}, offMain{0};
    std::vector<std::thread> posters;
    for (int k = 0; k < 4; ++k)
        posters.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i)
                eng::MainQueue().Post([&] {
                    // Counted before `ran`, so when `ran` reaches 2000 every item's thread check
                    // is already in `offMain`.
                    if (!eng::MainQueue().RunsOnCurrentThread()) ++offMain;
                    ++ran;
                });
        });
    for (auto& p : posters) p.join();
    ASSERT_TRUE(gc::test::PumpUntil([&] { return ran == 4 * kPerThread; }));
    // Goes on pumping after the total is reached, so that an item run twice would push `ran` past
    // 2000.
    gc::test::PumpFor(10ms);
    EXPECT_EQ(ran, 4 * kPerThread);
    EXPECT_EQ(offMain, 0);
}
