// The monitor window in a real window (under Xvfb when no display is set: the test runs itself
// there): its graph draws both round-trip lines, and it stays above the console after a click
// into the console's window.
#include <gtest/gtest.h>

#include <SDL.h>
#include <stb/stb_image.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Monitor/MonitorPanel.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/clock.hpp"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/window.hpp"
#include "Engine/platform/process.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;

namespace {

namespace gui = eng::gui;
using Monitor::HeartbeatOutcome;
using Monitor::LinkMonitor;
using Monitor::MonitorPanel;

// Pixels near an 8-bit colour.
long pixelsNear(const std::string& png, int r, int g, int b) {
    int w = 0, h = 0, channels = 0;
    unsigned char* data = stbi_load(png.c_str(), &w, &h, &channels, 3);
    if (!data) return -1;
    long n = 0;
    for (long i = 0; i < static_cast<long>(w) * h; ++i) {
        const unsigned char* p = data + i * 3;
        n += std::abs(p[0] - r) < 24 && std::abs(p[1] - g) < 24 && std::abs(p[2] - b) < 24;
    }
    stbi_image_free(data);
    return n;
}

void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }

void click(int x, int y) {
    SDL_Window* window = SDL_GL_GetCurrentWindow();
    ASSERT_NE(window, nullptr);
    SDL_WarpMouseInWindow(window, x, y);  // the window takes the position from the events below; the warp keeps SDL's own state alike
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = SDL_GetWindowID(window);
    e.motion.x = x;
    e.motion.y = y;
    push(e);
    e = SDL_Event{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.windowID = SDL_GetWindowID(window);
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = SDL_PRESSED;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    push(e);
}

void release(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONUP;
    e.button.windowID = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
    push(e);
}

TEST(MonitorPanelWindow, GraphDrawsBothLinesAboveTheConsoleAfterAClickIntoIt) {
    if (!gui::DisplayAvailable()) {
        if (!gc::test::XvfbRunAvailable()) GTEST_SKIP() << "no display and no xvfb-run";
        gc::test::RerunUnderXvfb("MonitorPanelWindow.*", std::chrono::seconds(120));
        return;
    }

    eng::World::Get().Clear();
    eng::app::SetPlaying(true);
    LinkMonitor::Get().Reset();
    eng::clock::ScopedTestClock clock(gc::test::Noon());
    // A zig-zag of heartbeats over the last 100 s and a flat ping line a little lower.
    for (int i = 0; i < 20; ++i) {
        LinkMonitor::Get().RecordHeartbeat(HeartbeatOutcome::Answered, i + 2, i % 2 ? 80 : 20);
        LinkMonitor::Get().RecordPing(true, 10, "Ping: ok");
        clock.Advance(5s);
    }

    gc::test::TempDir dir;
    const std::string png = (dir.Path() / "monitor.png").string();
    constexpr int kShotFrame = 8;
    {
        gui::WindowBackend backend(gui::WindowOptions{.screenshotPath = png, .screenshotFrame = kShotFrame});
        ASSERT_TRUE(backend.Open()) << backend.Error();
        eng::FrameLoop loop;
        loop.SetBackend(&backend);
        Base::Debuger::Enabled(true);
        Base::Debuger::debugWorking.store(false);
        MonitorPanel::Install(true);
        for (int i = 0; i < 3; ++i) loop.RunFrame();
        // Into the console's log view, right of the monitor window.
        click(1100, 400);
        loop.RunFrame();
        release(1100, 400);
        for (int i = 4; i < kShotFrame; ++i) loop.RunFrame();
        ASSERT_TRUE(backend.ScreenshotWritten()) << backend.Error();
        Base::Debuger::Enabled(false);
        eng::World::Get().Clear();
    }
    LinkMonitor::Get().Reset();

    // The heartbeat line (0.35, 0.9, 0.45) and the ping line (0.3, 0.8, 1.0): far more pixels than
    // their legend swatches (about 60 each).
    EXPECT_GT(pixelsNear(png, 89, 230, 115), 300);
    EXPECT_GT(pixelsNear(png, 77, 204, 255), 300);
}

}  // namespace
