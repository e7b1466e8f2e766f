#pragma once
// Building blocks of asynchronous code: delays, jobs on the pool, when-any, thread hops.
#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>

#include "Engine/runtime/cancellation.hpp"
#include "Engine/runtime/executor.hpp"
#include "Engine/runtime/task.hpp"

namespace eng {

// Completes after `delay` (timed on the I/O thread); fails with OperationCanceledException when
// the token is cancelled first, or at once when it is cancelled already. A delay of 0 or less
// completes at once (unless cancelled). The awaiter resumes on its own captured executor.
Task<void> Delay(std::chrono::milliseconds delay, CancellationToken token = {});

// Awaitable that always continues on a pool thread.
struct ResumeOnPoolAwaitable {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const { Pool().Post([h] { h.resume(); }); }
    void await_resume() const noexcept {}
};
inline ResumeOnPoolAwaitable ResumeOnPool() { return {}; }

// Runs fn on a pool thread, bound to the token: a job that has not started when the token is
// cancelled ends cancelled without running. fn may return a value, nothing, or a Task.
template <class F>
auto RunOnPool(F fn, CancellationToken token = {}) {
    using R = std::invoke_result_t<F&>;
    if constexpr (requires { typename R::value_type; requires std::is_same_v<R, Task<typename R::value_type>>; }) {
        using T = typename R::value_type;
        TaskCompletionSource<T> tcs;
        if (token.stop_requested()) {
            tcs.TrySetCanceled();
            return tcs.GetTask();
        }
        Pool().Post([tcs, token, fn = std::move(fn)]() mutable {
            if (token.stop_requested()) {
                tcs.TrySetCanceled();
                return;
            }
            Task<T> inner;
            try {
                inner = fn();
            } catch (...) {
                tcs.TrySetException(std::current_exception());
                return;
            }
            inner.OnDone([tcs, inner](bool) {
                try {
                    if constexpr (std::is_void_v<T>) {
                        inner.Result();
                        tcs.TrySetResult();
                    } else {
                        tcs.TrySetResult(inner.Result());
                    }
                } catch (...) {
                    tcs.TrySetException(std::current_exception());
                }
            });
        });
        return tcs.GetTask();
    } else {
        TaskCompletionSource<R> tcs;
        if (token.stop_requested()) {
            tcs.TrySetCanceled();
            return tcs.GetTask();
        }
        Pool().Post([tcs, token, fn = std::move(fn)]() mutable {
            if (token.stop_requested()) {
                tcs.TrySetCanceled();
                return;
            }
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    tcs.TrySetResult();
                } else {
                    tcs.TrySetResult(fn());
                }
            } catch (...) {
                tcs.TrySetException(std::current_exception());
            }
        });
        return tcs.GetTask();
    }
}

// Completes with the index (0 or 1) of the first of the two tasks to finish, whether it
// succeeded or failed; the other task is left running.
template <class A, class B>
Task<int> WhenAny(const Task<A>& a, const Task<B>& b) {
    TaskCompletionSource<int> tcs;
    a.OnDone([tcs](bool) { tcs.TrySetResult(0); });
    b.OnDone([tcs](bool) { tcs.TrySetResult(1); });
    return tcs.GetTask();
}

// Runs an unawaited task to its end and drops its failure (kept for readability at call sites).
template <class T>
void FireAndForget(const Task<T>&) {}

// Main thread only: runs the main-thread queue until pred() is true or `timeout` passes.
// Returns pred()'s last value. For tests and start-up code without a frame loop.
bool PumpMainUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Main thread only: pumps until the task is done or the time passes; true when done.
template <class T>
bool PumpUntilDone(const Task<T>& task, std::chrono::milliseconds timeout) {
    return PumpMainUntil([&] { return task.IsCompleted(); }, timeout);
}

}  // namespace eng
