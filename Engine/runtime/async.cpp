#include "Engine/runtime/async.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <optional>

#include "Engine/runtime/io.hpp"

namespace eng {

namespace {
// The I/O thread parks in the reactor whenever it has nothing to do.
struct IoThread {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread{[this] { serve(); }};

    void serve() {
        for (;;) {
            try {
                context.run();
                return;  // stopped
            } catch (...) {
                ReportUnhandled(std::current_exception(), "I/O thread");
            }
        }
    }
};

// Never destroyed: the thread serves until StopIo() or the process ends.
std::mutex& ioMutex() {
    static auto* m = new std::mutex();
    return *m;
}
IoThread* gIo = nullptr;
}  // namespace

asio::io_context& Io() {
    std::lock_guard lock(ioMutex());
    if (!gIo) gIo = new IoThread();
    return gIo->context;
}

void StopIo() {
    IoThread* io = nullptr;
    {
        std::lock_guard lock(ioMutex());
        io = gIo;
    }
    if (!io || !io->thread.joinable() || io->thread.get_id() == std::this_thread::get_id()) return;
    io->guard.reset();
    io->context.stop();
    io->thread.join();
}

namespace {

// A timer with an optional cancellation registration; all timer calls are made on the I/O thread.
struct DelayOp : std::enable_shared_from_this<DelayOp> {
    explicit DelayOp(std::chrono::milliseconds d) : timer(Io(), d) {}
    asio::steady_timer timer;
    TaskCompletionSource<void> tcs;
    std::unique_ptr<CancellationRegistration> registration;
    std::mutex registrationMutex;
};

}  // namespace

Task<void> Delay(std::chrono::milliseconds delay, CancellationToken token) {
    if (token.stop_requested()) {
        TaskCompletionSource<void> canceled;
        canceled.TrySetCanceled();
        return canceled.GetTask();
    }
    if (delay.count() <= 0) return CompletedTask();

    auto op = std::make_shared<DelayOp>(delay);
    auto task = op->tcs.GetTask();
    op->timer.async_wait([op](const asio::error_code& ec) {
        if (ec) op->tcs.TrySetCanceled();
        else op->tcs.TrySetResult();
        // Drop the registration off the lock-free path: its destructor may wait for a running callback.
        std::unique_ptr<CancellationRegistration> reg;
        {
            std::lock_guard lock(op->registrationMutex);
            reg = std::move(op->registration);
        }
    });
    if (token.stop_possible()) {
        std::weak_ptr<DelayOp> weak = op;
        std::lock_guard lock(op->registrationMutex);
        op->registration = std::make_unique<CancellationRegistration>(token, [weak] {
            if (auto o = weak.lock()) {
                o->tcs.TrySetCanceled();
                asio::post(Io(), [o] { o->timer.cancel(); });
            }
        });
    }
    return task;
}

void CancellationTokenSource::CancelAfter(std::chrono::milliseconds after) {
    if (after.count() <= 0) {
        Cancel();
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(Io(), after);
    // The timer holds the source's shared state until it fires.
    timer->async_wait([timer, src = src_](const asio::error_code& ec) mutable {
        if (!ec) src.request_stop();
    });
}

bool PumpMainUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        MainQueue().Drain();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        MainQueue().WaitForWork(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
    }
}

}  // namespace eng
