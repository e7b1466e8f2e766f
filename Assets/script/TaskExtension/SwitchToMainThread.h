#pragma once
// The main thread's identity, and the hop back to it for code that ended up on a worker.
#include <coroutine>
#include <functional>

#include "Engine/runtime/cancellation.hpp"
#include "Engine/runtime/executor.hpp"

// Awaiting it continues the awaiting coroutine on the main thread: in the same call when already
// there (nothing is posted), otherwise through one work item on the main-thread context. The
// resumed coroutine fails with eng::OperationCanceledException when the token was cancelled.
struct SwitchToMainThreadAwaitable {
    struct Awaiter {
        eng::CancellationToken cancellationToken;

        bool IsCompleted() const;
        void GetResult() const;
        void OnCompleted(std::function<void()> continuation) const;
        void UnsafeOnCompleted(std::function<void()> continuation) const { OnCompleted(std::move(continuation)); }

        bool await_ready() const { return IsCompleted(); }
        bool await_suspend(std::coroutine_handle<> h) const;
        void await_resume() const { GetResult(); }
    };

    const eng::CancellationToken cancellationToken;

    Awaiter GetAwaiter() const { return Awaiter{cancellationToken}; }
    Awaiter operator co_await() const { return GetAwaiter(); }
};

class TaskExt {
public:
    TaskExt() = delete;

    // Records the calling thread as the main thread and its current executor as the main-thread
    // context. Main thread, first thing at start-up; calling it again records the same values.
    static void Init();
    // True when the calling thread is the recorded main thread; false on every thread before Init.
    static bool IsMainThread();
    static SwitchToMainThreadAwaitable SwitchToMainThread(eng::CancellationToken cancellationToken = {});
    // Runs action on the main thread: at once when called there, else posted (returns at once).
    static void RunOnOrvelScheduler(std::function<void()> action);

    // Public read of the two recorded values (0 and none before Init).
    static int mainThreadId();
    static eng::Executor* MainThreadContext();

    // The calling thread's identifier (positive).
    static int CurrentThreadId();
};
