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

// The steps of one frame, in the order FrameLoop::RunFrame runs them around its backend's calls;
// a game's own loop runs them through eng::host (Engine/gui/imgui_host.hpp). Main thread.
namespace frame {
// Starts a frame: the delta time becomes deltaSeconds (unscaled; kept as it was when negative or
// NaN, as for the first frame) and eng::input starts its frame (the per-frame edges dropped).
void Begin(float deltaSeconds);
// The components' Start and Update, then the work queued for the main thread.
void RunSteps();
// The components' GUI pass, inside a surface's pass (gui::BeginPass ... gui::EndPass).
void RunGui();
// Ends the frame: the frame count advances.
void End();

// Frames on demand. A loop that runs frames only when they are due (FrameLoop::SetOnDemand) runs
// one after work was drained from the main-thread queue, after Request, or once the earliest time
// given to RequestAt has come; never more often than its rate. Other loops ignore both.
// Any thread: a frame soon (a new line to show, a press to act on in the next GUI pass).
void Request();
// Main thread: a frame no later than `at` (a component's next deadline). Requests are forgotten
// when a frame begins, so each frame's steps ask again for what they still wait for.
void RequestAt(std::chrono::steady_clock::time_point at);
}  // namespace frame

class FrameLoop {
public:
    explicit FrameLoop(int fps = 60);

    // Makes the calling thread the main thread and marks the game as playing.
    void Install();
    void SetBackend(FrameBackend* backend) noexcept { backend_ = backend; }
    FrameBackend* Backend() const noexcept { return backend_; }
    void SetFps(int fps);
    // False (the default): a frame at every tick of the rate. True: a frame only when one is due
    // (frame::Request, frame::RequestAt, drained work, a stop), at most at the rate; between them
    // the main thread sleeps on its queue. Main thread, before Run.
    void SetOnDemand(bool onDemand) noexcept { onDemand_ = onDemand; }

    // One frame, at once.
    void RunFrame();
    // Frames at the set rate until RequestStop() or until `stop` returns true (checked each frame).
    void Run(const std::function<bool()>& stop = {});
    // Any thread (not from a signal handler: it wakes the main-thread queue, which locks).
    void RequestStop() noexcept;
    bool StopRequested() const noexcept { return stop_.load(); }
    // Main thread: frames until pred() or timeout (tests).
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

private:
    void serveUntil(std::chrono::steady_clock::time_point deadline);
    // On demand: serves the queue until `next` and then until a frame is due.
    void serveUntilDue(std::chrono::steady_clock::time_point next);

    FrameBackend* backend_ = nullptr;
    std::chrono::nanoseconds interval_;
    std::chrono::steady_clock::time_point lastFrame_{};
    std::atomic<bool> stop_{false};
    bool quitByBackend_ = false;
    bool onDemand_ = false;
};

}  // namespace eng
