#pragma once
// Cancellation: sources, tokens and registered callbacks, built on std::stop_source.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <stop_token>

namespace eng {

// The one error type of a cancelled wait. Every cancellable wait of the runtime throws it.
class OperationCanceledException : public std::runtime_error {
public:
    OperationCanceledException() : std::runtime_error("The operation was canceled.") {}
};

using CancellationToken = std::stop_token;

// A callback run once when its token is cancelled (at once, on the registering thread, when the
// token is already cancelled). Destroying it unregisters; the destructor waits for a callback that
// is running on another thread, so never destroy one while holding a lock its callback takes.
using CancellationRegistration = std::stop_callback<std::function<void()>>;

// A cancellation source. Copies share one state (like a reference to one source).
class CancellationTokenSource {
public:
    CancellationTokenSource() = default;
    // A source that cancels itself after `after` (timed on the I/O thread).
    explicit CancellationTokenSource(std::chrono::milliseconds after) { CancelAfter(after); }

    void Cancel() noexcept { src_.request_stop(); }
    bool IsCancellationRequested() const noexcept { return src_.stop_requested(); }
    CancellationToken Token() const noexcept { return src_.get_token(); }
    // Cancels the source `after` from now; a second call adds a second timer (the earlier wins).
    void CancelAfter(std::chrono::milliseconds after);
    // Nothing to release: kept for the call sites that dispose of a source after cancelling it.
    void Dispose() noexcept {}

    bool operator==(const CancellationTokenSource& other) const noexcept { return src_ == other.src_; }

private:
    std::stop_source src_;
};

// Throws OperationCanceledException when the token is cancelled.
inline void ThrowIfCancellationRequested(const CancellationToken& token) {
    if (token.stop_requested()) throw OperationCanceledException();
}

}  // namespace eng
