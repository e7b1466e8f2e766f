/*
 * Runs the engine's frame inside a host's Dear ImGui frame. Step opens the frame, turns ImGui's IO
 * into screen size and pointer events, then runs the steps; Gui runs the GUI pass and closes it.
 * Both share one static state, whose frameOpen flag tells the next Step to close a frame left
 * open.
 */
#include "Engine/gui/imgui_host.hpp"

#include <imgui.h>

#include <algorithm>
#include <cassert>
#include <cmath>

#include "Engine/core/app_info.hpp"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/input.hpp"
#include "Engine/runtime/executor.hpp"

namespace eng::host {

namespace {

struct HostState {
    bool installed = false;
    bool frameOpen = false;  // Step ran and Gui has not ended the frame yet
    bool mouseDown = false;
    bool havePointer = false;
    float x = 0, y = 0;  // the pointer last fed, engine coordinates
};

HostState& state() {
    static HostState s;
    return s;
}

void feedFromIo(HostState& s) {
    const ImGuiIO& io = ImGui::GetIO();
    // NaN or 0 gives 1, and 1279.6 gives 1280.
    const auto side = [](float v) { return std::isfinite(v) ? std::clamp(static_cast<int>(std::lround(v)), 1, 1 << 16) : 1; };
    const int width = side(io.DisplaySize.x), height = side(io.DisplaySize.y);
    screen::SetSize(width, height);
    // ImGui's coordinates start at the top left; the engine's screen at the lower left.
    if (ImGui::IsMousePosValid(&io.MousePos)) {
        // At height 720, ImGui's y of 0 becomes 719, and 719 becomes 0.
        const float x = io.MousePos.x, y = static_cast<float>(height) - 1.0f - io.MousePos.y;
        if (!s.havePointer || x != s.x || y != s.y) input::FeedMouseMove(x, y);
        s.havePointer = true;
        s.x = x;
        s.y = y;
    }
    const bool down = io.MouseDown[0];
    // Only changes are fed, at the last valid position, so a release still arrives once the
    // pointer is invalid.
    if (down != s.mouseDown) input::FeedMouseButton(down, s.x, s.y);
    s.mouseDown = down;
}

}  // namespace

void Install() {
    InstallMainThread();
    app::SetPlaying(true);
    state().installed = true;
}

void Step() {
    HostState& s = state();
    // Must precede the assert, so that the first Step binds its own thread.
    if (!s.installed) Install();
    assert(IsMainThreadBound() && "eng::host::Step on another thread than the main thread (the first Step's or Install's)");
    if (s.frameOpen) frame::End();
    const bool haveContext = ImGui::GetCurrentContext() != nullptr;
    frame::Begin(haveContext ? ImGui::GetIO().DeltaTime : -1.0f);
    if (haveContext) feedFromIo(s);
    s.frameOpen = true;
    frame::RunSteps();
}

void Gui(gui::Surface& surface) {
    HostState& s = state();
    assert((!s.installed || IsMainThreadBound()) && "eng::host::Gui on another thread than the main thread (Step's)");
    gui::BeginPass(surface);
    frame::RunGui();
    gui::EndPass();
    // Without a Step before it, the pass still runs but there is no frame to end.
    if (s.frameOpen) frame::End();
    s.frameOpen = false;
}

}  // namespace eng::host
