#pragma once
// Executors: where work items and resumed coroutines run.
//   - the main-thread queue: drained by the frame loop on the main thread;
//   - the worker pool: a fixed set of threads (at least 4; SetPoolSize);
//   - the I/O thread (io.hpp) only completes operations and never runs user code.
// An idle thread of these parks at once (no spinning): the heartbeat's figures come from the
// kernel's stamps, so the hand-offs between these threads do not enter them.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace eng {

class Executor {
public:
    virtual ~Executor() = default;
    // Queues fn to run later on this executor; safe from any thread. Each item runs exactly once.
    virtual void Post(std::function<void()> fn) = 0;
    // True when the calling thread belongs to this executor.
    virtual bool RunsOnCurrentThread() const noexcept = 0;

    // The executor that the calling thread belongs to: the main-thread queue on the main thread,
    // the pool on its workers, none on any other thread (waits begun there resume on the pool).
    static Executor* Current() noexcept;
    static void SetCurrent(Executor* executor) noexcept;
};

// The main-thread context: any thread posts, the main thread drains.
class MainThreadQueue final : public Executor {
public:
    void Post(std::function<void()> fn) override;
    bool RunsOnCurrentThread() const noexcept override;

    // Main thread only. Runs every queued item, including items posted while draining, for at most
    // `maxRounds` rounds (so a self-reposting item cannot starve the frame). Returns items run.
    std::size_t Drain(int maxRounds = 64);
    // Main thread only. Blocks until an item is queued or `deadline` passes; returns true when work waits.
    bool WaitForWork(std::chrono::steady_clock::time_point deadline);
    // Wakes a WaitForWork without posting anything (used to stop the loop).
    void Wake();
    std::size_t Pending() const;

    void BindToCurrentThread() noexcept;
    std::thread::id Owner() const noexcept { return owner_.load(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> items_;
    bool woken_ = false;
    std::atomic<std::thread::id> owner_{};
};

class ThreadPool final : public Executor {
public:
    explicit ThreadPool(unsigned threads);
    ~ThreadPool() override;
    void Post(std::function<void()> fn) override;
    bool RunsOnCurrentThread() const noexcept override;
    unsigned Size() const noexcept { return static_cast<unsigned>(threads_.size()); }

private:
    void workerLoop();
    // Under mutex_: takes the next item into fn; false when stopping with nothing queued.
    bool waitForItem(std::unique_lock<std::mutex>& lock, std::function<void()>& fn);
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> items_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Process-wide executors, created on first use and never destroyed (threads may still be
// finishing work while static objects of other files are torn down at exit).
MainThreadQueue& MainQueue();
// The pool has SetPoolSize's number of threads, else max(8, the machine's hardware threads).
ThreadPool& Pool();
// Start-up, before the pool's first use (false, and nothing changes, after it): its number of
// threads, at least 4 (blocking jobs such as the ping program hold one each for seconds).
bool SetPoolSize(unsigned threads);

// Makes the calling thread the main thread: binds the main-thread queue to it and installs it as
// the thread's current executor. The frame loop calls this; tests call it on their main thread.
void InstallMainThread();
bool IsMainThreadBound() noexcept;

// Reports a failure that escaped a work item (set by the engine log; default: stderr).
using UnhandledErrorHook = void (*)(std::exception_ptr error, const char* where);
void SetUnhandledErrorHook(UnhandledErrorHook hook) noexcept;
void ReportUnhandled(std::exception_ptr error, const char* where) noexcept;

// Resumes h on `target`: inline when allowed and the calling thread already belongs to the pool
// and the target is the pool; otherwise posted. A null target means the pool.
void ResumeOn(Executor* target, std::coroutine_handle<> h, bool allowInline);

}  // namespace eng
