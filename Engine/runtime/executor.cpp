#include "Engine/runtime/executor.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "Engine/runtime/spin.hpp"

namespace eng {

namespace {
thread_local Executor* tCurrent = nullptr;
thread_local bool tIsPoolThread = false;
std::atomic<UnhandledErrorHook> gHook{nullptr};
std::atomic<std::chrono::microseconds::rep> gHandOffSpinUs{kDefaultHandOffSpin.count()};

using SteadyClock = std::chrono::steady_clock;
}  // namespace

void SetHandOffSpin(std::chrono::microseconds spin) noexcept {
    gHandOffSpinUs.store(std::max<std::chrono::microseconds::rep>(0, spin.count()), std::memory_order_relaxed);
}

std::chrono::microseconds HandOffSpin() noexcept {
    return std::chrono::microseconds(gHandOffSpinUs.load(std::memory_order_relaxed));
}

Executor* Executor::Current() noexcept { return tCurrent; }
void Executor::SetCurrent(Executor* executor) noexcept { tCurrent = executor; }

void MainThreadQueue::Post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(fn));
        queued_.store(items_.size(), std::memory_order_release);
    }
    cv_.notify_one();
}

bool MainThreadQueue::RunsOnCurrentThread() const noexcept {
    return owner_.load() == std::this_thread::get_id();
}

std::size_t MainThreadQueue::Drain(int maxRounds) {
    std::size_t ran = 0;
    std::deque<std::function<void()>> batch;
    for (int round = 0; round < maxRounds; ++round) {
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) break;
            batch.swap(items_);
            queued_.store(0, std::memory_order_relaxed);
        }
        while (!batch.empty()) {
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
    if (ran > 0) lastRanAt_.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return ran;
}

bool MainThreadQueue::WaitForWork(std::chrono::steady_clock::time_point deadline) {
    const auto spin = HandOffSpin();
    if (spin.count() > 0) {
        const auto now = SteadyClock::now();
        const auto lastRan = SteadyClock::time_point(SteadyClock::duration(lastRanAt_.load(std::memory_order_relaxed)));
        if (now - lastRan < kHotWindow)
            SpinUntil([&] { return queued_.load(std::memory_order_acquire) > 0 || wakeFlag_.load(std::memory_order_acquire); },
                      std::min(deadline, now + spin));
    }
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return !items_.empty() || woken_; });
    woken_ = false;
    wakeFlag_.store(false, std::memory_order_relaxed);
    return !items_.empty();
}

void MainThreadQueue::Wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
        wakeFlag_.store(true, std::memory_order_release);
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
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(fn));
        queued_.store(items_.size(), std::memory_order_release);
        // A spinning worker takes the item without a wake; a worker that stops spinning looks at
        // the queue under this lock before it parks, so no item is left without a taker.
        wake = items_.size() > spinning_;
    }
    if (wake) cv_.notify_one();
}

bool ThreadPool::RunsOnCurrentThread() const noexcept { return tIsPoolThread; }

bool ThreadPool::waitForItem(std::unique_lock<std::mutex>& lock, std::function<void()>& fn) {
    cv_.wait(lock, [&] { return stopping_ || !items_.empty(); });
    if (items_.empty()) return false;
    fn = std::move(items_.front());
    items_.pop_front();
    queued_.store(items_.size(), std::memory_order_relaxed);
    return true;
}

void ThreadPool::workerLoop() {
    tIsPoolThread = true;
    Executor::SetCurrent(this);
    bool justRan = false;  // a job just ended: the next step of its exchange may follow at once
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(mutex_);
            const auto spin = HandOffSpin();
            if (justRan && items_.empty() && !stopping_ && spin.count() > 0 && spinning_ < kMaxSpinners) {
                ++spinning_;
                lock.unlock();
                SpinUntil([&] { return queued_.load(std::memory_order_acquire) > 0; }, SteadyClock::now() + spin);
                lock.lock();
                --spinning_;
            }
            if (!waitForItem(lock, fn)) return;
        }
        try {
            fn();
        } catch (...) {
            ReportUnhandled(std::current_exception(), "worker job");
        }
        justRan = true;
    }
}

MainThreadQueue& MainQueue() {
    static auto* queue = new MainThreadQueue();
    return *queue;
}

ThreadPool& Pool() {
    // Blocking jobs (the ping program, a stalled socket write) may hold a worker for seconds.
    static auto* pool = new ThreadPool(std::max(8u, std::thread::hardware_concurrency()));
    return *pool;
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
    if (allowInline && tIsPoolThread && target == &Pool()) {
        h.resume();
        return;
    }
    target->Post([h] { h.resume(); });
}

}  // namespace eng
