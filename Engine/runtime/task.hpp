#pragma once
// Task<T>: an eager coroutine task with the manners of a C# task.
//  - An async function returning Task<T> starts at once and runs until its first wait.
//  - `co_await task` captures the executor current at the wait (the main-thread queue on the main
//    thread, the pool anywhere else) and resumes there when the task completes.
//  - A task that nobody awaits still runs to its end; its failure is dropped.
//  - Tasks are cheap handles to a shared state: copies refer to the same task.
// TaskCompletionSource<T> is the one-shot completion that completes a task from outside.
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "Engine/runtime/cancellation.hpp"
#include "Engine/runtime/executor.hpp"

namespace eng {

namespace detail {

class TaskStateBase {
public:
    bool IsDone() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    bool IsFaulted() const {
        std::lock_guard lock(mutex_);
        return done_ && (error_ != nullptr || canceled_);
    }
    bool IsCanceled() const {
        std::lock_guard lock(mutex_);
        return done_ && canceled_;
    }
    std::exception_ptr Error() const {
        std::lock_guard lock(mutex_);
        if (canceled_) return std::make_exception_ptr(OperationCanceledException());
        return error_;
    }

    // Runs `listener(allowInline)` once the task is done: at once (allowInline false) when it is
    // done already. Returns false in that case, true when the listener was queued.
    bool Listen(std::function<void(bool)> listener) {
        {
            std::lock_guard lock(mutex_);
            if (!done_) {
                listeners_.push_back(std::move(listener));
                return true;
            }
        }
        listener(false);
        return false;
    }

    // Like Listen but never calls the listener when the task is already done; returns false then.
    bool ListenIfPending(std::function<void(bool)> listener) {
        std::lock_guard lock(mutex_);
        if (done_) return false;
        listeners_.push_back(std::move(listener));
        return true;
    }

    // Blocks the calling thread until done or the deadline passes. Never call it on the main
    // thread for a task that needs the main thread to finish.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, deadline, [&] { return done_; });
    }

protected:
    // Marks the state done under the lock via `store` (which stores the value or error), then
    // runs the listeners outside the lock. Returns false when it was done already.
    template <class Store>
    bool completeWith(Store&& store, bool fromCoroutine) {
        std::vector<std::function<void(bool)>> listeners;
        {
            std::lock_guard lock(mutex_);
            if (done_) return false;
            store();
            done_ = true;
            listeners.swap(listeners_);
        }
        cv_.notify_all();
        for (auto& l : listeners) l(fromCoroutine);
        return true;
    }

    // Under the lock. A cancellation is kept as a flag, not as a shared failure object: each
    // reader gets a fresh OperationCanceledException made on its own thread.
    void throwIfFailedLocked() const {
        if (canceled_) throw OperationCanceledException();
        if (error_) std::rethrow_exception(error_);
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool done_ = false;
    bool canceled_ = false;
    std::exception_ptr error_;
    std::vector<std::function<void(bool)>> listeners_;
};

template <class T>
class TaskState : public TaskStateBase {
public:
    bool SetValue(T value, bool fromCoroutine = false) {
        return completeWith([&] { value_.emplace(std::move(value)); }, fromCoroutine);
    }
    bool SetError(std::exception_ptr e, bool fromCoroutine = false) {
        return completeWith([&] { error_ = std::move(e); }, fromCoroutine);
    }
    bool SetCanceled(bool fromCoroutine = false) {
        return completeWith([&] { canceled_ = true; }, fromCoroutine);
    }
    // Only after IsDone(); rethrows the failure.
    T TakeResult() {
        std::lock_guard lock(mutex_);
        assert(done_ && "awaited a task that is not done");
        throwIfFailedLocked();
        return *value_;
    }

private:
    std::optional<T> value_;
};

template <>
class TaskState<void> : public TaskStateBase {
public:
    bool SetValue(bool fromCoroutine = false) {
        return completeWith([] {}, fromCoroutine);
    }
    bool SetError(std::exception_ptr e, bool fromCoroutine = false) {
        return completeWith([&] { error_ = std::move(e); }, fromCoroutine);
    }
    bool SetCanceled(bool fromCoroutine = false) {
        return completeWith([&] { canceled_ = true; }, fromCoroutine);
    }
    void TakeResult() {
        std::lock_guard lock(mutex_);
        assert(done_ && "awaited a task that is not done");
        throwIfFailedLocked();
    }
};

// Inside a catch: a cancellation becomes the flag, any other failure the error.
inline void CaptureFailure(std::exception_ptr& error, bool& canceled) {
    try {
        throw;
    } catch (const OperationCanceledException&) {
        canceled = true;
    } catch (...) {
        error = std::current_exception();
    }
}

template <class T>
struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> h) noexcept {
        auto state = std::move(h.promise().state);
        auto publish = h.promise().TakeOutcome();
        h.destroy();  // the frame goes first: listeners may drop the last reference to the task
        publish(*state);
    }
    void await_resume() noexcept {}
};

template <class T>
struct TaskAwaiter {
    std::shared_ptr<TaskState<T>> state;
    bool await_ready() const { return state->IsDone(); }
    bool await_suspend(std::coroutine_handle<> h) {
        Executor* target = Executor::Current();
        return state->ListenIfPending([h, target](bool allowInline) { ResumeOn(target, h, allowInline); });
    }
    T await_resume() { return state->TakeResult(); }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    using value_type = T;
    struct promise_type;

    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    bool Valid() const noexcept { return state_ != nullptr; }
    bool IsCompleted() const { return state_->IsDone(); }
    bool IsFaulted() const { return state_->IsFaulted(); }
    bool IsCanceled() const { return state_->IsCanceled(); }
    std::exception_ptr Error() const { return state_->Error(); }
    // The result of a completed task; rethrows its failure.
    T Result() const { return state_->TakeResult(); }
    // Blocks the calling thread (not the main thread) until completed or the time passes.
    bool WaitFor(std::chrono::milliseconds timeout) const {
        return state_->WaitUntil(std::chrono::steady_clock::now() + timeout);
    }
    // Runs fn(allowInline) on the completing thread once done (at once when done).
    void OnDone(std::function<void(bool)> fn) const { state_->Listen(std::move(fn)); }

    detail::TaskAwaiter<T> operator co_await() const noexcept { return {state_}; }

    const std::shared_ptr<detail::TaskState<T>>& State() const noexcept { return state_; }
    bool operator==(const Task& other) const noexcept { return state_ == other.state_; }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
struct Task<T>::promise_type {
    std::shared_ptr<detail::TaskState<T>> state = std::make_shared<detail::TaskState<T>>();
    std::optional<T> value;
    std::exception_ptr error;

    Task get_return_object() { return Task(state); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    detail::FinalAwaiter<T> final_suspend() noexcept { return {}; }
    bool canceled = false;
    template <class U>
    void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
    void unhandled_exception() { detail::CaptureFailure(error, canceled); }

    // Moves the outcome out of the frame so that it can be published after the frame is gone.
    auto TakeOutcome() noexcept {
        struct Outcome {
            std::optional<T> value;
            std::exception_ptr error;
            bool canceled;
            void operator()(detail::TaskState<T>& s) {
                if (canceled) s.SetCanceled(true);
                else if (error) s.SetError(error, true);
                else s.SetValue(std::move(*value), true);
            }
        };
        return Outcome{std::move(value), std::move(error), canceled};
    }
};

template <>
struct Task<void>::promise_type {
    std::shared_ptr<detail::TaskState<void>> state = std::make_shared<detail::TaskState<void>>();
    std::exception_ptr error;

    Task get_return_object() { return Task(state); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    detail::FinalAwaiter<void> final_suspend() noexcept { return {}; }
    bool canceled = false;
    void return_void() {}
    void unhandled_exception() { detail::CaptureFailure(error, canceled); }

    auto TakeOutcome() noexcept {
        struct Outcome {
            std::exception_ptr error;
            bool canceled;
            void operator()(detail::TaskState<void>& s) {
                if (canceled) s.SetCanceled(true);
                else if (error) s.SetError(error, true);
                else s.SetValue(true);
            }
        };
        return Outcome{std::move(error), canceled};
    }
};

// One-shot completion. Copies share the state. Listeners of its task are never resumed inline:
// completing it never runs the awaiting code inside the call.
template <class T = void>
class TaskCompletionSource {
public:
    TaskCompletionSource() : state_(std::make_shared<detail::TaskState<T>>()) {}

    Task<T> GetTask() const { return Task<T>(state_); }
    template <class U = T>
        requires(!std::is_void_v<U>)
    bool TrySetResult(U value) const { return state_->SetValue(std::move(value)); }
    template <class U = T>
        requires std::is_void_v<U>
    bool TrySetResult() const { return state_->SetValue(); }
    // A cancellation failure is stored as a cancellation (see TaskStateBase).
    bool TrySetException(std::exception_ptr e) const {
        try {
            std::rethrow_exception(e);
        } catch (const OperationCanceledException&) {
            return state_->SetCanceled();
        } catch (...) {
        }
        return state_->SetError(std::move(e));
    }
    bool TrySetCanceled() const { return state_->SetCanceled(); }
    bool IsCompleted() const { return state_->IsDone(); }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Already-completed tasks.
inline Task<void> CompletedTask() {
    TaskCompletionSource<void> tcs;
    tcs.TrySetResult();
    return tcs.GetTask();
}
template <class T>
Task<T> FromResult(T value) {
    TaskCompletionSource<T> tcs;
    tcs.TrySetResult(std::move(value));
    return tcs.GetTask();
}
template <class T = void>
Task<T> FromException(std::exception_ptr e) {
    TaskCompletionSource<T> tcs;
    tcs.TrySetException(std::move(e));
    return tcs.GetTask();
}

}  // namespace eng
