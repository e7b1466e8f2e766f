// The hop to the main thread and RunOnOrvelScheduler.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/runtime/async.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;

namespace {

// A body that ends in another way, such as by a different exception, leaves `Pending`, which no
// case expects.
enum class Outcome { Pending, Resumed, Cancelled };

struct SwitchCase {
    const char* name;
    bool startOnWorker;
    bool cancelBefore;
    bool cancelWhilePending;
    Outcome expected;
    bool expectSameCall;  // went on inside the call, nothing posted
};

}  // namespace

TEST(SwitchToMainThread, Table) {
    const SwitchCase cases[] = {
        {"main thread, default token", false, false, false, Outcome::Resumed, true},
        {"main thread, cancelled before", false, true, false, Outcome::Cancelled, true},
        {"worker, default token", true, false, false, Outcome::Resumed, false},
        {"worker, cancelled while pending", true, false, true, Outcome::Cancelled, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        eng::CancellationTokenSource cts;
        if (c.cancelBefore) cts.Cancel();
        std::atomic<Outcome> outcome{Outcome::Pending};
        std::atomic<bool> onMainAfter{false};
        std::atomic<bool> inWorkerHop{false};
        // Read before the body starts, so a hop that posted itself instead of going on in place
        // would raise the count checked below.
        const auto pendingBefore = eng::MainQueue().Pending();
        auto body = [&]() -> eng::Task<void> {
            if (c.startOnWorker) {
                co_await eng::ResumeOnPool();
                inWorkerHop = true;
            }
            try {
                // The main thread pumps at the same time, so the cancel may run before or after
                // the worker reaches the await below. Both orders must end as `Cancelled`.
                if (c.cancelWhilePending) {
                    // Hold the main thread's queue back until the token is cancelled.
                    eng::MainQueue().Post([&] { cts.Cancel(); });
                }
                co_await TaskExt::SwitchToMainThread(cts.Token());
                onMainAfter = TaskExt::IsMainThread();
                outcome = Outcome::Resumed;
            } catch (const eng::OperationCanceledException&) {
                // A cancelled hop must also reach the main thread before it throws; a throw on the
                // worker would store false here.
                onMainAfter = TaskExt::IsMainThread();
                outcome = Outcome::Cancelled;
            }
        };
        auto t = body();
        // Checked before any pumping: on the main thread the whole body runs inside the call. The
        // worker cases are left out, since their state at this point depends on timing.
        if (c.expectSameCall) {
            EXPECT_TRUE(t.IsCompleted()) << "no suspension on the main thread";
            EXPECT_EQ(eng::MainQueue().Pending(), pendingBefore) << "nothing posted";
        }
        ASSERT_TRUE(gc::test::PumpUntil([&] { return t.IsCompleted(); }, 5s));
        EXPECT_EQ(outcome.load(), c.expected);
        EXPECT_TRUE(onMainAfter) << "resumes on the main thread in every case";
    }
}

TEST(SwitchToMainThread, DefaultTokenNeverFails) {
    std::atomic<int> resumed{0};
    auto body = [&]() -> eng::Task<void> {
        for (int i = 0; i < 50; ++i) {
            co_await eng::ResumeOnPool();
            co_await TaskExt::SwitchToMainThread();
            if (TaskExt::IsMainThread()) ++resumed;
        }
    };
    auto t = body();
    ASSERT_TRUE(gc::test::PumpUntil([&] { return t.IsCompleted(); }, 10s));
    EXPECT_NO_THROW(t.Result());
    EXPECT_EQ(resumed, 50);
}

TEST(RunOnOrvelScheduler, RunsAtOnceOnMainAndLaterFromAWorker) {
    bool ranInline = false;
    TaskExt::RunOnOrvelScheduler([&] { ranInline = true; });
    EXPECT_TRUE(ranInline);

    std::atomic<bool> returned{false}, ran{false}, ranOnMain{false}, ranBeforeReturn{false};
    std::thread worker([&] {
        TaskExt::RunOnOrvelScheduler([&] {
            // `returned` is set after the call, so a run inside the call would read false here and
            // turn `ranBeforeReturn` true.
            ranBeforeReturn = !returned.load();
            ranOnMain = TaskExt::IsMainThread();
            ran = true;
        });
        returned = true;
    });
    // Joined before any pumping: the posted item waits for the main thread to drain its queue, so
    // `ran` is still false at the next check and `returned` is already true when the item runs.
    worker.join();
    EXPECT_FALSE(ran) << "posted, not run on the worker";
    ASSERT_TRUE(gc::test::PumpUntil([&] { return ran.load(); }));
    EXPECT_TRUE(ranOnMain);
    EXPECT_FALSE(ranBeforeReturn);
}

TEST(TaskExt, InitAgainRecordsTheSameValues) {
    const int id = TaskExt::mainThreadId();
    auto* ctx = TaskExt::MainThreadContext();
    TaskExt::Init();
    EXPECT_EQ(TaskExt::mainThreadId(), id);
    EXPECT_EQ(TaskExt::MainThreadContext(), ctx);
    // The id is 0 before the first Init, so this shows that the comparisons above were not between
    // two unset values.
    EXPECT_GT(id, 0);
    // Starts true, so the check fails unless the thread wrote false.
    std::atomic<bool> workerIsMain{true};
    std::thread([&] { workerIsMain = TaskExt::IsMainThread(); }).join();
    EXPECT_FALSE(workerIsMain);
}
