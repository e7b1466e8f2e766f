// The console's window under real pointer input, sent to an X server of the test's own (each
// test runs itself under Xvfb, so a desktop's pointer is never moved): buttons pressed with
// XTest, the pointer moved both ways a pointer moves, by a device (XTest motion) and by a warp
// (as xdotool moves it), and the drawn result read back from the screen. Moving onto a button
// shows its hover colour and moving off takes it away again, with no button pressed; and two
// windows dragged one after the other (the link monitor by its title, then the console by its
// strip) each land under the pointer.
#include <gtest/gtest.h>

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <imgui.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Assets/script/Monitor/MonitorPanel.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/gui.hpp"
#include "Engine/gui/window.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace gui = eng::gui;
using Base::Debuger;
using namespace std::chrono_literals;

// Set in the run under Xvfb that a test starts of itself.
constexpr const char* kUnderOwnXvfb = "GC_POINTER_TEST_UNDER_XVFB";
// A wait for the window or the screen; a sanitizer build draws a frame in tens of milliseconds.
constexpr auto kWait = 10s;

// True when the test is to go on here; otherwise it ran under Xvfb and its result is recorded.
bool runHereUnderXvfb(const std::string& test) {
    if (std::getenv(kUnderOwnXvfb)) return true;
    if (!gc::test::XvfbRunAvailable()) {
        [] { GTEST_SKIP() << "needs xvfb-run: the test moves the pointer of an X server of its own"; }();
        return false;
    }
    setenv(kUnderOwnXvfb, "1", 1);
    gc::test::RerunUnderXvfb("WindowPointer." + test);
    unsetenv(kUnderOwnXvfb);
    return false;
}

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool near(Rgb o, int tolerance = 3) const {
        return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
    }
};
std::ostream& operator<<(std::ostream& out, Rgb c) { return out << "rgb(" << c.r << "," << c.g << "," << c.b << ")"; }

Rgb toRgb(ImVec4 c) {
    const auto byte = [](float v) { return static_cast<int>(std::lround(v * 255)); };
    return Rgb{byte(c.x), byte(c.y), byte(c.z)};
}

// The console's button colours on screen (its dark look): the fill over the window's opaque
// background, and the hover colour, opaque.
Rgb buttonColour() {
    ImGuiStyle dark;
    ImGui::StyleColorsDark(&dark);
    const ImVec4 b = dark.Colors[ImGuiCol_Button], w = dark.Colors[ImGuiCol_WindowBg];
    return toRgb(ImVec4(b.x * b.w + w.x * (1 - b.w), b.y * b.w + w.y * (1 - b.w), b.z * b.w + w.z * (1 - b.w), 1));
}
Rgb hoverColour() {
    ImGuiStyle dark;
    ImGui::StyleColorsDark(&dark);
    return toRgb(dark.Colors[ImGuiCol_ButtonHovered]);
}

// The test's own connection to the X server: the pointer moved and pressed with XTest, as a
// device would, and the screen's pixels read back.
class XPointer {
public:
    XPointer() : display_(XOpenDisplay(nullptr)) {}
    ~XPointer() {
        if (display_) XCloseDisplay(display_);
    }
    XPointer(const XPointer&) = delete;
    XPointer& operator=(const XPointer&) = delete;

    // Empty when usable, else the reason.
    std::string Unusable() const {
        if (!display_) return "no X server answers at DISPLAY";
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) return "the X server has no XTest";
        return {};
    }
    enum class Motion { Device, Warp };
    // Screen pixels.
    void MoveTo(int x, int y, Motion how) {
        if (how == Motion::Device) XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        else XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }
    void Button(bool down) {
        XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    Rgb Pixel(int x, int y) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return Rgb{-1, -1, -1};
        const unsigned long p = XGetPixel(image, 0, 0);
        const auto channel = [p](unsigned long mask) {
            return mask ? static_cast<int>((p & mask) >> __builtin_ctzl(mask)) : 0;
        };
        const Rgb c{channel(image->red_mask), channel(image->green_mask), channel(image->blue_mask)};
        XDestroyImage(image);
        return c;
    }

private:
    Display* display_;
};

using Motion = XPointer::Motion;
const char* name(Motion m) { return m == Motion::Device ? "moved by a device" : "moved by warps"; }

struct Point {
    int x = 0, y = 0;
};

// The console (and its status strip and link monitor) in a 1280x800 window, driven by XTest.
// Positions are window pixels (the GUI's, at scale 1).
class WindowPointer : public ::testing::Test {
protected:
    // False (with a skip or a failure recorded) when the test cannot go on.
    bool open() {
        x_.emplace();
        if (const std::string why = x_->Unusable(); !why.empty()) {
            [&why] { GTEST_SKIP() << why; }();
            return false;
        }
        eng::World::Get().Clear();
        eng::app::SetPlaying(true);
        backend_.emplace(gui::WindowOptions{.width = 1280, .height = 800});
        if (!backend_->Open()) {
            ADD_FAILURE() << backend_->Error();
            return false;
        }
        loop_.SetBackend(&*backend_);
        Debuger::Enabled(true);
        Debuger::debugWorking.store(false);
        console_ = Debuger::Instance();
        Monitor::MonitorPanel::Install(false);
        SDL_GetWindowPosition(SDL_GL_GetCurrentWindow(), &origin_.x, &origin_.y);
        // Shown: the console's Connect button is on screen.
        loop_.RunFrame();
        const Point connect = fill("Connect");
        const bool shown = loop_.RunUntil([&] { return pixel(connect).near(buttonColour()); }, kWait);
        EXPECT_TRUE(shown) << "the console is not on screen: " << pixel(connect);
        return shown;
    }
    void TearDown() override {
        if (!backend_) return;
        Debuger::Enabled(false);
        eng::World::Get().Clear();
        loop_.SetBackend(nullptr);
        backend_.reset();
    }

    const gui::WindowBackend::DrawnItem* item(std::string_view text, bool button = true) const {
        for (const auto& i : backend_->LastPassItems())
            if (i.button == button && i.text == text) return &i;
        return nullptr;
    }
    // A point of a button's fill, left of its centred caption.
    Point fill(std::string_view caption) const {
        const auto* b = item(caption);
        EXPECT_NE(b, nullptr) << caption;
        if (!b) return {};
        return Point{static_cast<int>(b->rect.x) + 4, static_cast<int>(b->rect.y + b->rect.height / 2)};
    }
    Point centre(std::string_view caption) const {
        const auto* b = item(caption);
        EXPECT_NE(b, nullptr) << caption;
        if (!b) return {};
        return Point{static_cast<int>(b->rect.x + b->rect.width / 2), static_cast<int>(b->rect.y + b->rect.height / 2)};
    }
    Rgb pixel(Point p) { return x_->Pixel(origin_.x + p.x, origin_.y + p.y); }

    // Until the window has had the event: SDL's pointer there (and, with `held`, its left button
    // in that state). The frame in which it arrives runs its GUI pass with it.
    bool reached(Point p, std::optional<bool> held = std::nullopt) {
        return loop_.RunUntil(
            [&] {
                int x = 0, y = 0;
                const Uint32 buttons = SDL_GetMouseState(&x, &y);
                return x == p.x && y == p.y && (!held || ((buttons & SDL_BUTTON_LMASK) != 0) == *held);
            },
            kWait);
    }
    bool moveTo(Point p, Motion how) {
        x_->MoveTo(origin_.x + p.x, origin_.y + p.y, how);
        return reached(p);
    }
    bool press(Point p, bool down) {
        x_->Button(down);
        return reached(p, down);
    }
    // Presses at `from`, moves by (dx, dy) in `steps` moves, releases. oneFrame: the moves and
    // the release are sent together, so that they may reach the window in one frame.
    bool drag(Point from, int dx, int dy, int steps, Motion how, bool oneFrame) {
        if (!moveTo(from, how) || !press(from, true)) return false;
        Point at = from;
        for (int i = 1; i <= steps; ++i) {
            at = Point{from.x + dx * i / steps, from.y + dy * i / steps};
            x_->MoveTo(origin_.x + at.x, origin_.y + at.y, how);
            if (!oneFrame && !reached(at, true)) return false;
        }
        return press(at, false);
    }

    std::optional<XPointer> x_;  // opened by open(), in the run under Xvfb
    std::optional<gui::WindowBackend> backend_;
    eng::FrameLoop loop_;
    std::shared_ptr<Debuger> console_;
    Point origin_;  // the window's top left on screen
};

TEST_F(WindowPointer, MovingOnAndOffAButtonShowsAndTakesAwayItsHoverColour) {
    if (!runHereUnderXvfb("MovingOnAndOff*") || !open()) return;
    const Rgb normal = buttonColour(), hovered = hoverColour();
    ASSERT_FALSE(normal.near(hovered, 20)) << normal << " " << hovered;
    const Point away{640, 560};  // in the log view, on no control
    for (const auto& b : backend_->LastPassItems())
        if (b.kind == gui::ImGuiSurface::ItemKind::Button || b.kind == gui::ImGuiSurface::ItemKind::Field) {
            ASSERT_FALSE(away.x >= b.rect.x && away.x < b.rect.x + b.rect.width && away.y >= b.rect.y &&
                         away.y < b.rect.y + b.rect.height)
                << b.text;
        }

    struct Case {
        const char* button;
        bool click;  // pressed and released there before moving away
        Motion how;
    };
    for (const Case& c : {Case{"Connect", false, Motion::Warp}, Case{"Up", true, Motion::Warp},
                          Case{"Connect", false, Motion::Device}, Case{"Up", true, Motion::Device}}) {
        SCOPED_TRACE(std::string(c.button) + ", " + name(c.how));
        const Point at = fill(c.button);
        ASSERT_TRUE(moveTo(away, c.how));
        ASSERT_TRUE(loop_.RunUntil([&] { return pixel(at).near(normal); }, kWait)) << pixel(at);
        ASSERT_TRUE(moveTo(centre(c.button), c.how));
        EXPECT_TRUE(loop_.RunUntil([&] { return pixel(at).near(hovered); }, kWait))
            << "no hover colour with the pointer on it: " << pixel(at);
        if (c.click) {
            ASSERT_TRUE(press(centre(c.button), true));
            ASSERT_TRUE(press(centre(c.button), false));
        }
        ASSERT_TRUE(moveTo(away, c.how));
        EXPECT_TRUE(loop_.RunUntil([&] { return pixel(at).near(normal); }, kWait))
            << "the hover colour stayed after the pointer left: " << pixel(at);
    }
}

TEST_F(WindowPointer, TwoWindowsDraggedOneAfterTheOtherEachLandUnderThePointer) {
    if (!runHereUnderXvfb("TwoWindowsDragged*") || !open()) return;
    auto panel = Monitor::MonitorPanel::Instance();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(moveTo(centre("Monitor"), Motion::Warp));
    ASSERT_TRUE(press(centre("Monitor"), true));
    ASSERT_TRUE(press(centre("Monitor"), false));
    ASSERT_TRUE(loop_.RunUntil([&] { return item("Close") != nullptr; }, kWait)) << "the link monitor did not open";

    struct Case {
        const char* what;
        eng::Rect* dragged;  // the window's rectangle, as its component keeps it
        eng::Rect* other;    // the other window's, which stays
        Point from;          // on its title or strip
        int dx, dy, steps;
        Motion how;
        bool oneFrame;  // the moves and the release sent together
    };
    // The first two as a tester drags with xdotool; the third's moves reach the window in as few
    // frames as they may, the release's frame included.
    eng::Rect& monitor = panel->monitorRect;
    eng::Rect& consoleRect = console_->windRect;
    const Case cases[] = {
        {"the link monitor by its title", &monitor, &consoleRect, Point{400, 220}, 300, 80, 6, Motion::Warp, false},
        {"the console by its strip", &consoleRect, &monitor, Point{640, 72}, 40, 100, 4, Motion::Warp, false},
        {"the link monitor again, all at once", &monitor, &consoleRect, Point{760, 300}, -200, 150, 3, Motion::Device,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const eng::Rect before = *c.dragged, other = *c.other;
        ASSERT_TRUE(c.from.x > before.x && c.from.y > before.y && c.from.y < before.y + 28) << "not on its strip";
        ASSERT_TRUE(drag(c.from, c.dx, c.dy, c.steps, c.how, c.oneFrame));
        loop_.RunFrame();
        // The point pressed is under the pointer where it was released.
        EXPECT_NEAR(c.dragged->x, before.x + c.dx, 2);
        EXPECT_NEAR(c.dragged->y, before.y + c.dy, 2);
        EXPECT_EQ(c.dragged->width, before.width);
        EXPECT_EQ(*c.other, other);
    }
}

}  // namespace
