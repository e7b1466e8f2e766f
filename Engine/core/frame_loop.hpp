#pragma once
// The frame loop: input, per-frame steps, the main-thread queue, the GUI pass, drawing.
// Between frames it sleeps on the main-thread queue, so work posted from other threads runs
// within microseconds instead of waiting for the next frame.
#include <atomic>
#include <chrono>
#include <functional>

namespace eng {

// What draws the frames: the real window or the headless recorder. Main thread.
class FrameBackend {
public:
    virtual ~FrameBackend() = default;
    // Feeds pending input events to eng::input; false when the user asked to quit (window closed).
    virtual bool PollEvents() { return true; }
    virtual void BeginGui() {}
    virtual void EndGui() {}
    virtual void Present() {}
};

class FrameLoop {
public:
    explicit FrameLoop(int fps = 60);

    // Makes the calling thread the main thread and marks the game as playing.
    void Install();
    void SetBackend(FrameBackend* backend) noexcept { backend_ = backend; }
    FrameBackend* Backend() const noexcept { return backend_; }
    void SetFps(int fps);

    // One frame, at once.
    void RunFrame();
    // Frames at the set rate until RequestStop() or until `stop` returns true (checked each frame).
    void Run(const std::function<bool()>& stop = {});
    // Any thread, and async-signal-safe (a flag the loop reads at least once a frame).
    void RequestStop() noexcept;
    bool StopRequested() const noexcept { return stop_.load(); }
    // Main thread: frames until pred() or timeout (tests).
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

private:
    void serveUntil(std::chrono::steady_clock::time_point deadline);

    FrameBackend* backend_ = nullptr;
    std::chrono::nanoseconds interval_;
    std::chrono::steady_clock::time_point lastFrame_{};
    std::atomic<bool> stop_{false};
    bool quitByBackend_ = false;
};

}  // namespace eng
