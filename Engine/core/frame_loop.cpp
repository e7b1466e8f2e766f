#include "Engine/core/frame_loop.hpp"

#include <algorithm>

#include "Engine/core/app_info.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/input.hpp"
#include "Engine/core/world.hpp"
#include "Engine/runtime/executor.hpp"

namespace eng {

FrameLoop::FrameLoop(int fps) { SetFps(fps); }

void FrameLoop::Install() {
    InstallMainThread();
    app::SetPlaying(true);
}

void FrameLoop::SetFps(int fps) {
    // The lower bound also keeps the division below from dividing by zero; 60 gives 16,666,666 ns.
    fps = std::clamp(fps, 1, 1000);
    interval_ = std::chrono::nanoseconds(1'000'000'000LL / fps);
}

namespace {
std::atomic<bool> gRequested{false};
// Main thread only.
std::chrono::steady_clock::time_point gDueAt = std::chrono::steady_clock::time_point::max();
}  // namespace

namespace frame {

void Request() {
    if (!gRequested.exchange(true)) MainQueue().Wake();
}

void RequestAt(std::chrono::steady_clock::time_point at) { gDueAt = std::min(gDueAt, at); }

void Begin(float deltaSeconds) {
    gDueAt = std::chrono::steady_clock::time_point::max();
    gRequested.store(false);
    if (deltaSeconds >= 0) frametime::SetDeltaTime(deltaSeconds);
    input::BeginFrame();
}

void RunSteps() {
    World::Get().RunStartsAndUpdates();
    MainQueue().Drain();
}

void RunGui() { World::Get().RunGui(); }

void End() { frametime::AdvanceFrame(); }

}  // namespace frame

void FrameLoop::RunFrame() {
    auto now = std::chrono::steady_clock::now();
    float delta = -1;  // the first frame keeps the delta time as it is
    if (lastFrame_.time_since_epoch().count() != 0) delta = std::chrono::duration<float>(now - lastFrame_).count();
    lastFrame_ = now;

    frame::Begin(delta);
    if (backend_ && !backend_->PollEvents()) quitByBackend_ = true;
    frame::RunSteps();
    if (backend_) backend_->BeginGui();
    frame::RunGui();
    if (backend_) {
        backend_->EndGui();
        backend_->Present();
    }
    frame::End();
}

void FrameLoop::serveUntil(std::chrono::steady_clock::time_point deadline) {
    while (!stop_.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        if (MainQueue().WaitForWork(deadline)) MainQueue().Drain();
    }
}

void FrameLoop::serveUntilDue(std::chrono::steady_clock::time_point next) {
    bool due = false;
    while (!stop_.load()) {
        if (gRequested.exchange(false)) due = true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= next && (due || now >= gDueAt)) return;
        // Before `next` only work is served; after it, sleep until something is due.
        // (An hour at most: nothing is due then, and a wait until the clock's end overflows.)
        const auto until = due ? next : std::min(std::max(next, gDueAt), now + std::chrono::hours(1));
        if (MainQueue().WaitForWork(until)) {
            MainQueue().Drain();
            due = true;  // what ran may have changed what the next frame shows
        }
    }
}

void FrameLoop::Run(const std::function<bool()>& stop) {
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load() && !quitByBackend_) {
        RunFrame();
        if (stop && stop()) break;
        next += interval_;
        auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // late frames are not made up
        if (onDemand_) {
            serveUntilDue(next);
            // A frame that waited for its cause starts the rate's count again from now.
            next = std::max(next, std::chrono::steady_clock::now());
        } else {
            serveUntil(next);
        }
    }
}

void FrameLoop::RequestStop() noexcept {
    stop_.store(true);
    MainQueue().Wake();
}

bool FrameLoop::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // Runs before any check, so even a zero timeout gets one full frame.
        RunFrame();
        if (pred()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        next = std::max(next + interval_, now);
        serveUntil(std::min(next, deadline));
        // Work served during the wait may have met the condition, so this avoids running another
        // frame first.
        if (pred()) return true;
    }
}

}  // namespace eng
