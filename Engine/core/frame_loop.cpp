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
    fps = std::clamp(fps, 1, 1000);
    interval_ = std::chrono::nanoseconds(1'000'000'000LL / fps);
}

namespace frame {

void Begin(float deltaSeconds) {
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
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        // Wake at least every 50 ms to notice a stop requested from a signal handler.
        auto until = std::min(deadline, now + std::chrono::milliseconds(50));
        if (MainQueue().WaitForWork(until)) MainQueue().Drain();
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
        serveUntil(next);
    }
}

void FrameLoop::RequestStop() noexcept { stop_.store(true); }

bool FrameLoop::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        RunFrame();
        if (pred()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        next = std::max(next + interval_, now);
        serveUntil(std::min(next, deadline));
        if (pred()) return true;
    }
}

}  // namespace eng
