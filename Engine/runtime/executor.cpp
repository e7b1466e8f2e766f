/*
 * Runs queued work on the main thread and on a fixed set of workers, and sends resumed coroutines
 * to one of the two. Both queues follow one pattern: the mutex guards the deque only, and an item
 * runs after the lock is released, so it may post more work itself. A thread-local pointer records
 * the executor a thread belongs to; InstallMainThread sets it for the main thread and workerLoop
 * for a worker, before any waiting code there reads it. An exception that leaves an item ends in
 * ReportUnhandled, and the loop goes on with the next item.
 */
#include "Engine/runtime/executor.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace eng {

namespace {
thread_local Executor* tCurrent = nullptr;
thread_local bool tIsPoolThread = false;
std::atomic<UnhandledErrorHook> gHook{nullptr};
}  // namespace

Executor* Executor::Current() noexcept { return tCurrent; }
void Executor::SetCurrent(Executor* executor) noexcept { tCurrent = executor; }

void MainThreadQueue::Post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(fn));
    }
    cv_.notify_one();
}

bool MainThreadQueue::RunsOnCurrentThread() const noexcept {
    return owner_.load() == std::this_thread::get_id();
}

// Each round takes the whole queue and runs it, so an item posted meanwhile falls into the next
// round. An item that reposts itself runs 64 times with maxRounds 64, and its next copy stays
// queued for a later call.
std::size_t MainThreadQueue::Drain(int maxRounds) {
    std::size_t ran = 0;
    std::deque<std::function<void()>> batch;
    for (int round = 0; round < maxRounds; ++round) {
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) break;
            batch.swap(items_);
        }
        while (!batch.empty()) {
            // Moved out and popped first, so the item's captures are released before the next item
            // starts.
            auto fn = std::move(batch.front());
            batch.pop_front();
            try {
                fn();
            } catch (...) {
                ReportUnhandled(std::current_exception(), "main-thread work item");
            }
            ++ran;
        }
    }
    return ran;
}

// Wake sets a flag that stays until a wait consumes it, so a Wake that comes before the wait still
// ends it. A wait ended by Wake alone returns false, just as a timeout does.
bool MainThreadQueue::WaitForWork(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return !items_.empty() || woken_; });
    woken_ = false;
    return !items_.empty();
}

void MainThreadQueue::Wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    cv_.notify_one();
}

std::size_t MainThreadQueue::Pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void MainThreadQueue::BindToCurrentThread() noexcept { owner_.store(std::this_thread::get_id()); }

ThreadPool::ThreadPool(unsigned threads) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void ThreadPool::Post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(fn));
    }
    cv_.notify_one();
}

bool ThreadPool::RunsOnCurrentThread() const noexcept { return tIsPoolThread; }

// The test is on the empty queue, not on stopping_: with three jobs left at shutdown, the workers
// still run all three before they return and the destructor can join them.
bool ThreadPool::waitForItem(std::unique_lock<std::mutex>& lock, std::function<void()>& fn) {
    cv_.wait(lock, [&] { return stopping_ || !items_.empty(); });
    if (items_.empty()) return false;
    fn = std::move(items_.front());
    items_.pop_front();
    return true;
}

void ThreadPool::workerLoop() {
    tIsPoolThread = true;
    Executor::SetCurrent(this);
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(mutex_);
            if (!waitForItem(lock, fn)) return;
        }
        try {
            fn();
        } catch (...) {
            ReportUnhandled(std::current_exception(), "worker job");
        }
    }
}

MainThreadQueue& MainQueue() {
    static auto* queue = new MainThreadQueue();
    return *queue;
}

namespace {
std::atomic<unsigned> gPoolSize{0};
std::atomic<bool> gPoolMade{false};
}  // namespace

ThreadPool& Pool() {
    // Blocking jobs (the ping program, a stalled socket write) may hold a worker for seconds.
    static auto* pool = [] {
        gPoolMade.store(true);
        const unsigned asked = gPoolSize.load();
        // hardware_concurrency may return 0, which the minimum of 8 covers: with no size asked, 4
        // hardware threads give 8 workers and 16 give 16.
        return new ThreadPool(asked ? asked : std::max(8u, std::thread::hardware_concurrency()));
    }();
    return *pool;
}

bool SetPoolSize(unsigned threads) {
    if (gPoolMade.load()) return false;
    // The minimum also keeps a request for 0 from being stored as 0, which Pool() reads as no size
    // asked.
    gPoolSize.store(std::max(4u, threads));
    return true;
}

void InstallMainThread() {
    MainQueue().BindToCurrentThread();
    Executor::SetCurrent(&MainQueue());
}

bool IsMainThreadBound() noexcept { return MainQueue().RunsOnCurrentThread(); }

void SetUnhandledErrorHook(UnhandledErrorHook hook) noexcept { gHook.store(hook); }

void ReportUnhandled(std::exception_ptr error, const char* where) noexcept {
    if (auto hook = gHook.load()) {
        hook(error, where);
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unhandled failure in %s: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "unhandled failure in %s\n", where);
    }
}

void ResumeOn(Executor* target, std::coroutine_handle<> h, bool allowInline) {
    if (target == nullptr) target = &Pool();
    // A main-thread target is posted even from the main thread, so the coroutine continues in a
    // drain and not inside the caller.
    if (allowInline && tIsPoolThread && target == &Pool()) {
        h.resume();
        return;
    }
    target->Post([h] { h.resume(); });
}

}  // namespace eng
