/*
 * Remembers which thread is the main one and moves work or coroutines onto it. Init stores the
 * thread id and executor that the rest depends on, so it must run before anything is posted from
 * another thread. Callers already on the main thread normally continue directly, while others go
 * through the stored executor's queue.
 */
#include "Assets/script/TaskExtension/SwitchToMainThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cassert>

namespace {
std::atomic<int> gMainThreadId{0};
std::atomic<eng::Executor*> gMainContext{nullptr};
}  // namespace

int TaskExt::CurrentThreadId() {
    // Cached per thread, so the system call is made once for each thread that asks.
    thread_local const int id = static_cast<int>(::syscall(SYS_gettid));
    return id;
}

void TaskExt::Init() {
    gMainThreadId.store(CurrentThreadId());
    gMainContext.store(eng::Executor::Current());
}

bool TaskExt::IsMainThread() {
    const int id = gMainThreadId.load(std::memory_order_relaxed);
    // Id 0 means Init has not run yet, and no thread may match it.
    return id != 0 && id == CurrentThreadId();
}

int TaskExt::mainThreadId() { return gMainThreadId.load(); }
eng::Executor* TaskExt::MainThreadContext() { return gMainContext.load(); }

SwitchToMainThreadAwaitable TaskExt::SwitchToMainThread(eng::CancellationToken cancellationToken) {
    return SwitchToMainThreadAwaitable{std::move(cancellationToken)};
}

void TaskExt::RunOnOrvelScheduler(std::function<void()> action) {
    if (IsMainThread()) {
        action();
        return;
    }
    auto* context = MainThreadContext();
    assert(context && "RunOnOrvelScheduler before TaskExt::Init()");
    context->Post(std::move(action));
}

bool SwitchToMainThreadAwaitable::Awaiter::IsCompleted() const { return TaskExt::IsMainThread(); }

void SwitchToMainThreadAwaitable::Awaiter::GetResult() const {
    // Checked on resumption, so a cancelled token throws even when no hop was needed.
    if (cancellationToken.stop_requested()) throw eng::OperationCanceledException();
}

void SwitchToMainThreadAwaitable::Awaiter::OnCompleted(std::function<void()> continuation) const {
    // With a cancelled token the continuation is posted even from the main thread, not run inside
    // this call.
    if (TaskExt::IsMainThread() && !cancellationToken.stop_requested()) {
        continuation();
        return;
    }
    auto* context = TaskExt::MainThreadContext();
    assert(context && "switch to the main thread before TaskExt::Init()");
    context->Post(std::move(continuation));
}

bool SwitchToMainThreadAwaitable::Awaiter::await_suspend(std::coroutine_handle<> h) const {
    // Same rule as OnCompleted, without running the continuation inside await_suspend.
    if (TaskExt::IsMainThread() && !cancellationToken.stop_requested()) return false;
    auto* context = TaskExt::MainThreadContext();
    assert(context && "switch to the main thread before TaskExt::Init()");
    // The coroutine may resume on the main thread before Post returns and destroy this awaiter
    // with its frame, so no member may be touched after this line.
    context->Post([h] { h.resume(); });
    return true;
}
