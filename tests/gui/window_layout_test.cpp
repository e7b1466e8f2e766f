// The console and its status strip in a real window (under Xvfb when no display is set: each test
// runs itself there): at 800x600 every strip button and our labels lie inside the screen, the
// long ping status is wrapped whole inside its label; a line drained as the log view's bar
// appears is shown whole; from 640x480 up, with the endpoint list open or closed, nothing the
// window draws covers anything else or lies outside; and a picture redrawn only where it changed
// equals the same picture drawn whole, and so does a scrolled view whose kept pixels were moved;
// and the scale grows captions and sizes together.
#include <gtest/gtest.h>

#include <SDL.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Assets/script/Monitor/MonitorPanel.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/gui.hpp"
#include "Engine/gui/window.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace gui = eng::gui;
using Base::Debuger;
using Item = gui::WindowBackend::DrawnItem;

// True when the test is to go on here; otherwise it ran under Xvfb and its result is recorded.
bool runHereOrUnderXvfb(const std::string& test) {
    if (gui::DisplayAvailable()) return true;
    if (!gc::test::XvfbRunAvailable()) {
        ADD_FAILURE() << "no display and no xvfb-run";
        return false;
    }
    gc::test::RerunUnderXvfb("WindowLayout." + test);
    return false;
}

const Item* find(const std::vector<Item>& items, std::string_view text, bool button) {
    for (const Item& i : items)
        if (i.button == button && i.text == text) return &i;
    return nullptr;
}

TEST(WindowLayout, At800x600TheStripAndTheLabelsLieInsideAndThePingStatusWrapsWhole) {
    if (!runHereOrUnderXvfb("At800x600*")) return;
    eng::World::Get().Clear();
    eng::app::SetPlaying(true);
    constexpr float kW = 800, kH = 600;
    {
        gui::WindowBackend backend(gui::WindowOptions{.width = 800, .height = 600});
        ASSERT_TRUE(backend.Open()) << backend.Error();
        eng::FrameLoop loop;
        loop.SetBackend(&backend);
        Debuger::Enabled(true);
        Debuger::debugWorking.store(false);
        auto console = Debuger::Instance();
        ASSERT_TRUE(console);
        Monitor::MonitorPanel::Install(false);
        // The status of a probe whose two methods both failed.
        const std::string status =
            "Ping: orvel timeout; Ping: exit 1 (ping: socket: Operation not permitted, no reply within 3 s)";
        console->stopAutoPing(status);
        for (int i = 0; i < 3; ++i) loop.RunFrame();
        const std::vector<Item> items = backend.LastPassItems();

        for (const char* caption : {"Monitor", "Filters", "Copy", "Save", "Export", "Clear", "Connect", "Up", "Down"}) {
            const Item* b = find(items, caption, true);
            ASSERT_NE(b, nullptr) << caption;
            EXPECT_GE(b->rect.x, 0) << caption;
            EXPECT_LE(b->rect.x + b->rect.width, kW) << caption;
            EXPECT_GE(b->rect.y, 0) << caption;
            EXPECT_LE(b->rect.y + b->rect.height, kH) << caption;
        }
        // The round trips' label: inside the screen, right of the Down button, over no button.
        const Item* rtt = find(items, "rtt avg:- max:-", false);
        const Item* down = find(items, "Down", true);
        ASSERT_NE(rtt, nullptr);
        EXPECT_GE(rtt->rect.x, down->rect.x + down->rect.width);
        EXPECT_LE(rtt->rect.x + rtt->rect.width, kW);
        for (const Item& b : items) {
            if (!b.button) continue;
            const bool overlaps = rtt->rect.x < b.rect.x + b.rect.width && b.rect.x < rtt->rect.x + rtt->rect.width &&
                                  rtt->rect.y < b.rect.y + b.rect.height && b.rect.y < rtt->rect.y + rtt->rect.height;
            EXPECT_FALSE(overlaps) << "the round trips' label lies over " << b.text;
        }
        // The ping label: the status on wrapped lines that give it back whole, each inside the
        // label's 620 pixels, then the counts.
        const eng::Rect label{console->windRect.x + console->windRect.width - 638, 0, 620, 0};
        std::string joined;
        size_t lines = 0;
        bool inStatus = false;
        for (const Item& i : items) {
            if (i.button) continue;
            if (i.text.rfind("Ping: orvel timeout;", 0) == 0) inStatus = true;
            if (!inStatus) continue;
            if (i.text.rfind("sent:", 0) == 0) break;
            joined += (joined.empty() ? "" : " ") + i.text;
            ++lines;
            EXPECT_GE(i.rect.x, label.x - 0.5f) << i.text;
            EXPECT_LE(i.rect.x + i.rect.width, label.x + label.width + 0.5f) << i.text;
        }
        EXPECT_EQ(joined, status);
        EXPECT_GE(lines, 2u) << "the status needs more than one line of 620 pixels";
        Debuger::Enabled(false);
        eng::World::Get().Clear();
    }
}

// The console (and its status strip) in a window of the given size: the log filled with lines
// wrapped over several rows, a failed ping's long status and a round trip in the labels.
class ConsoleInWindow {
public:
    ConsoleInWindow(int width, int height) : backend_(gui::WindowOptions{.width = width, .height = height}) {
        eng::World::Get().Clear();
        eng::app::SetPlaying(true);
        Debuger::logList.clear();  // class-wide: a window before this one left its lines
        opened_ = backend_.Open();
        if (!opened_) return;
        loop_.SetBackend(&backend_);
        Debuger::Enabled(true);
        Debuger::debugWorking.store(false);
        console_ = Debuger::Instance();
    }
    ~ConsoleInWindow() {
        Debuger::Enabled(false);
        eng::World::Get().Clear();
    }
    bool Ready() const { return opened_ && console_ != nullptr; }
    std::string Error() const { return opened_ ? "no console" : backend_.Error(); }
    Debuger& Console() { return *console_; }
    void Frames(int n) {
        for (int i = 0; i < n; ++i) loop_.RunFrame();
    }
    const std::vector<Item>& Items() const { return backend_.LastPassItems(); }

private:
    gui::WindowBackend backend_;
    eng::FrameLoop loop_;
    bool opened_ = false;
    std::shared_ptr<Debuger> console_;
};

void queueLine(const std::string& text) {
    std::lock_guard lock(Debuger::toLogQueueLock);
    Debuger::toLogQueue.emplace_back(text, Debuger::colorLog);
}

// A heartbeat line of 44 characters (two rows at 640 pixels), with n more words (three rows and
// more at 1280 pixels from n = 16).
std::string heartbeatLine(int n) {
    std::string line = "[19:49:57.067] heartbeat latency:0.06ms id:" + std::to_string(n % 10);
    for (int i = 0; i < n; ++i) line += " rtt:0." + std::to_string(i % 10) + "ms";
    return line;
}

bool inside(const eng::Rect& r, const eng::Rect& outer) {
    constexpr float kSlack = 0.5f;  // ImGui rounds positions to whole pixels
    return r.x >= outer.x - kSlack && r.y >= outer.y - kSlack && r.x + r.width <= outer.x + outer.width + kSlack &&
           r.y + r.height <= outer.y + outer.height + kSlack;
}

eng::Rect intersection(const eng::Rect& a, const eng::Rect& b) {
    const float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const float x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    return eng::Rect{x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
}

// The log view and its last line as the last pass drew them; null when there is none.
struct LogView {
    const Item* view = nullptr;
    const Item* last = nullptr;
};
LogView logView(const std::vector<Item>& items) {
    LogView out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind == gui::ImGuiSurface::ItemKind::ScrollView && !out.view) out.view = &items[i];
        if (out.view && items[i].view == out.view - items.data() && items[i].kind == gui::ImGuiSurface::ItemKind::Text)
            out.last = &items[i];
    }
    return out;
}

// Lines of many lengths drained at once into the empty view: the content outgrows the view, its
// bar appears in the next pass and narrows the wrap, and every line that then takes another row
// grows the content below the end the drain scrolled to. A few frames later (nothing drained
// meanwhile) the newest line is shown whole, down to its last row.
TEST(WindowLayout, ADrainedLineIsShownWholeWhenTheViewsBarAppears) {
    if (!runHereOrUnderXvfb("ADrainedLine*")) return;
    for (const auto& [w, h] : {std::pair{640, 480}, std::pair{1280, 800}}) {
        ConsoleInWindow window(w, h);
        ASSERT_TRUE(window.Ready()) << window.Error();
        window.Frames(2);
        ASSERT_EQ(logView(window.Items()).last, nullptr) << "the view is not empty";
        constexpr int kLines = 40;  // the last one the shortest
        for (int n = 1; n < kLines; ++n) queueLine(heartbeatLine(n));
        queueLine(heartbeatLine(0));
        window.Frames(4);
        const LogView log = logView(window.Items());
        ASSERT_NE(log.view, nullptr);
        ASSERT_NE(log.last, nullptr) << w << "x" << h;
        EXPECT_EQ(log.last->text, Debuger::sanitizeDebugUiText(heartbeatLine(0))) << w << "x" << h;
        const eng::Rect& view = log.last->clip;  // the view's inside, left of its bar
        EXPECT_LT(view.width, log.view->rect.width - 10) << w << "x" << h << ": the view shows no bar";
        EXPECT_LE(log.last->rect.y + log.last->rect.height, view.y + view.height + 0.5f)
            << w << "x" << h << ": the last line is cut at the view's bottom";
        EXPECT_GE(log.last->rect.y, view.y - 0.5f) << w << "x" << h;
    }
}

// At each size from 640x480 up, with the endpoint list closed and open, every button, text,
// field and view of the console and its strip lies inside the screen and inside what its window
// and region show, and none covers another (a line of the log view may leave the view at its
// edges, which cut it; the view is not covered by its own lines).
TEST(WindowLayout, NothingCoversAnythingFrom640x480UpWithTheEndpointListOpenOrClosed) {
    if (!runHereOrUnderXvfb("NothingCovers*")) return;
    struct Case {
        int width, height;
        bool listOpen;
    };
    const Case cases[] = {{640, 480, false}, {640, 480, true},   {800, 600, false},   {800, 600, true},
                          {1280, 800, false}, {1280, 800, true}, {1920, 1080, false}, {1920, 1080, true}};
    for (const Case& c : cases) {
        const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height) + (c.listOpen ? " list open" : " list closed");
        ConsoleInWindow window(c.width, c.height);
        ASSERT_TRUE(window.Ready()) << window.Error();
        ASSERT_EQ(eng::screen::Width(), c.width) << where;
        ASSERT_EQ(eng::screen::Height(), c.height) << where;
        Monitor::MonitorPanel::Install(false);
        Debuger& console = window.Console();
        console.probeConnectOptions = false;
        console.showConnectOptions = c.listOpen;
        console.stopAutoPing("Ping: orvel timeout; Ping: exit 1 (ping: socket: Operation not permitted, no reply within 3 s)");
        {
            std::lock_guard lock(console.pingStatsLock);
            console.pingSent = console.pingCompleted = 12;
            console.pingReceived = 11;
            console.pingTimedCount = 11;
            console.pingTotalUs = 11 * 1234;
            console.pingMaxUs = 4321;
        }
        for (int n = 0; n < 30; ++n) queueLine(heartbeatLine(n));
        window.Frames(5);
        const std::vector<Item>& items = window.Items();
        const eng::Rect screen{0, 0, static_cast<float>(c.width), static_cast<float>(c.height)};
        for (const char* caption : {"Clear", "SEA", "Connect", "Up", "Down", "Monitor", "Export"})
            EXPECT_NE(find(items, caption, true), nullptr) << where << ": no " << caption;
        if (c.listOpen) {
            for (const char* caption : {"SEA-IP", "EU"}) EXPECT_NE(find(items, caption, true), nullptr) << where << ": no " << caption;
        }
        const auto name = [&items](size_t i) {
            const Item& it = items[i];
            const char* kinds[] = {"button", "text line", "text", "field", "graph", "view"};
            return std::string(kinds[static_cast<int>(it.kind)]) + " '" + it.text.substr(0, 40) + "'";
        };
        std::vector<eng::Rect> shown;
        for (size_t i = 0; i < items.size(); ++i) {
            const Item& it = items[i];
            shown.push_back(intersection(it.rect, it.clip));
            if (it.view >= 0) continue;
            EXPECT_TRUE(inside(it.rect, screen)) << where << ": " << name(i) << " lies outside the screen";
            EXPECT_TRUE(inside(it.rect, it.clip)) << where << ": " << name(i) << " is cut by its window or region";
        }
        for (size_t i = 0; i < items.size(); ++i)
            for (size_t j = i + 1; j < items.size(); ++j) {
                if (items[j].view == static_cast<int>(i)) continue;  // a line of view i
                const eng::Rect both = intersection(shown[i], shown[j]);
                EXPECT_FALSE(both.width > 0.5f && both.height > 0.5f) << where << ": " << name(i) << " and " << name(j) << " overlap";
            }
    }
}

// A window in which one thing changes from one frame to the next: a text gets shorter, a number
// longer, a button's caption wider, the lines of a column move, and nothing at all.
void drawChanging(int frame) {
    gui::FloatingWindow(
        7, eng::Rect{20, 20, 600, 400},
        [frame](int) {
            gui::Style big;
            big.textSize = 30;
            gui::TextAt(eng::Rect{10, 10, 300, 40}, frame < 2 ? "a longer text" : "short", big);
            gui::TextAt(eng::Rect{10, 60, 300, 40}, frame < 3 ? "sent:9" : "sent:10", big);
            gui::BeginRegion(eng::Rect{10, 120, 580, 260});
            (void)gui::Button(frame < 4 ? "Up" : "Upwards", big);
            for (int i = 0; i < 4; ++i) gui::Text("line " + std::to_string(i + (frame < 5 ? 0 : 1)), big);
            gui::EndRegion();
        },
        "");
}

std::vector<unsigned char> pixels(const std::string& png) {
    int w = 0, h = 0, channels = 0;
    unsigned char* data = stbi_load(png.c_str(), &w, &h, &channels, 3);
    if (!data) return {};
    std::vector<unsigned char> out(data, data + static_cast<size_t>(w) * h * 3);
    stbi_image_free(data);
    return out;
}

TEST(WindowLayout, APictureRedrawnWhereItChangedEqualsItDrawnWhole) {
    if (!runHereOrUnderXvfb("APictureRedrawn*")) return;
    gc::test::TempDir dir;
    constexpr int kFrames = 7;
    std::vector<std::vector<unsigned char>> shots;
    for (bool whole : {false, true}) {
        const std::string png = (dir.Path() / (whole ? "whole.png" : "pieces.png")).string();
        gui::WindowBackend backend(gui::WindowOptions{.width = 640, .height = 480, .screenshotPath = png,
                                                      .screenshotFrame = kFrames});
        ASSERT_TRUE(backend.Open()) << backend.Error();
        backend.SetDrawEveryFrame(whole);
        for (int frame = 1; frame <= kFrames; ++frame) {
            backend.PollEvents();
            backend.BeginGui();
            drawChanging(frame);
            backend.EndGui();
            backend.Present();
        }
        ASSERT_TRUE(backend.ScreenshotWritten()) << backend.Error();
        shots.push_back(pixels(png));
    }
    ASSERT_FALSE(shots[0].empty());
    EXPECT_TRUE(shots[0] == shots[1]) << "the picture redrawn in pieces differs from the one drawn whole";
}

// A log view taking a line in every frame (scrolled to its end, the oldest line dropped past 12,
// some lines wrapped over two rows, colours mixed), a label of its window under the view, a small
// window over it, a counter that changes beside it; in frame 9 the view is scrolled back up by a
// whole number of pixels, and from frame 11 on it follows the end again.
void drawScrolling(int frame) {
    gui::FloatingWindow(
        8, eng::Rect{10, 10, 620, 460},
        [frame](int) {
            gui::Style plain, red, wrapped;
            plain.textSize = red.textSize = wrapped.textSize = 30;
            red.textColor = eng::Color{1, 0.3f, 0.3f, 1};
            wrapped.wrap = true;
            wrapped.textColor = eng::Color{0.5f, 1, 0.5f, 1};
            gui::TextAt(eng::Rect{10, 10, 400, 30}, "frame " + std::to_string(frame), plain);
            gui::TextAt(eng::Rect{300, 330, 300, 30}, "under the view", red);
            gui::BeginRegion(eng::Rect{10, 50, 600, 400});
            static eng::Vec2 position;
            position.y = frame == 9 ? 37 : frame == 10 ? position.y : 1e9f;
            gui::BeginScroll(position, {.width = 580, .height = 320});
            const int first = std::max(0, frame + 6 - 12);
            for (int i = first; i < frame + 6; ++i) {
                if (i % 5 == 3)
                    gui::Text("line " + std::to_string(i) + " is a long one that wraps over two rows of the view at its width", wrapped);
                else
                    gui::Text("line " + std::to_string(i) + (i % 2 ? " odd" : " even"), i % 3 ? plain : red);
            }
            position = gui::EndScroll();
            gui::EndRegion();
        },
        "");
    gui::FloatingWindow(9, eng::Rect{420, 300, 180, 80}, [](int) { gui::TextAt(eng::Rect{8, 8, 160, 30}, "over it", {}); }, "");
}

TEST(WindowLayout, AScrolledViewMovedInTheKeptPictureEqualsItDrawnWhole) {
    if (!runHereOrUnderXvfb("AScrolledView*")) return;
    gc::test::TempDir dir;
    long moved = 0;
    // Each run ends at its screenshot: the frames after two, four and more moves, after the
    // scroll back up and after following the end again.
    for (const int shotFrame : {4, 6, 9, 10, 13}) {
        std::vector<std::vector<unsigned char>> shots;
        for (bool whole : {false, true}) {
            const std::string png = (dir.Path() / (std::to_string(shotFrame) + (whole ? "whole.png" : "moved.png"))).string();
            gui::WindowBackend backend(gui::WindowOptions{.width = 640, .height = 480, .screenshotPath = png,
                                                          .screenshotFrame = shotFrame});
            ASSERT_TRUE(backend.Open()) << backend.Error();
            backend.SetDrawEveryFrame(whole);
            // A display whose GL offers no copy of part of the back buffer to the screen (no
            // GLX_MESA_copy_sub_buffer): every frame is then drawn whole, and nothing moves.
            if (!whole && !backend.KeepsPicture()) GTEST_SKIP() << "this display's GL cannot keep the picture";
            for (int frame = 1; frame <= shotFrame; ++frame) {
                backend.PollEvents();
                backend.BeginGui();
                drawScrolling(frame);
                backend.EndGui();
                backend.Present();
            }
            ASSERT_TRUE(backend.ScreenshotWritten()) << backend.Error();
            if (whole) EXPECT_EQ(backend.MovedFrames(), 0);
            else moved = backend.MovedFrames();
            shots.push_back(pixels(png));
        }
        ASSERT_FALSE(shots[0].empty());
        EXPECT_TRUE(shots[0] == shots[1]) << "frame " << shotFrame << ": the moved picture differs from the one drawn whole";
    }
    // The last run moved the view's pixels in most of its frames.
    EXPECT_GE(moved, 6);
}

}  // namespace

// The scale makes the screen smaller in GUI pixels and every text and size larger in window
// pixels: a caption measures the same in GUI pixels at any scale, so scale times as many window
// pixels.
TEST(WindowLayout, TheScaleGrowsCaptionsAndSizesTogether) {
    if (!runHereOrUnderXvfb("TheScale*")) return;
    std::vector<float> heard;
    gui::WindowBackend backend(gui::WindowOptions{.width = 1280, .height = 800, .uiScale = 2,
                                                  .onUiScaleChanged = [&heard](float s) { heard.push_back(s); }});
    ASSERT_TRUE(backend.Open()) << backend.Error();
    gui::Style style;
    style.textSize = 30;
    const auto frame = [&] {
        eng::Vec2 measured;
        backend.PollEvents();
        backend.BeginGui();
        gui::FloatingWindow(
            3, eng::Rect{0, 0, 400, 200},
            [&](int) {
                gui::BeginRegion(eng::Rect{10, 10, 380, 180});
                (void)gui::Button("Connect", style, {.minHeight = 56});
                measured = gui::MeasureText("Connect", style);
                gui::EndRegion();
            },
            "");
        backend.EndGui();
        backend.Present();
        const Item* b = find(backend.LastPassItems(), "Connect", true);
        EXPECT_NE(b, nullptr);
        return std::make_pair(measured, b ? b->rect : eng::Rect{});
    };
    const auto [atTwo, buttonAtTwo] = frame();
    EXPECT_EQ(eng::screen::Width(), 640);
    EXPECT_EQ(eng::screen::Height(), 400);
    EXPECT_EQ(gui::CurrentUiScale(), 2.0f);
    backend.SetUiScale(1);
    const auto [atOne, buttonAtOne] = frame();
    EXPECT_EQ(eng::screen::Width(), 1280);
    // The same size in GUI pixels (fonts of 60 and 30 pixels round their glyphs a little apart).
    EXPECT_NEAR(atTwo.x, atOne.x, atOne.x * 0.04f);
    EXPECT_NEAR(atTwo.y, atOne.y, 1.0f);
    EXPECT_GT(atOne.x, 80);
    EXPECT_NEAR(buttonAtTwo.width, buttonAtOne.width, buttonAtOne.width * 0.04f);
    EXPECT_EQ(buttonAtTwo.height, 56);
    // Ctrl + and Ctrl - step by a tenth, Ctrl 0 goes back to 1; each change is heard.
    for (SDL_Keycode key : {SDLK_EQUALS, SDLK_EQUALS, SDLK_MINUS, SDLK_0}) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.windowID = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
        e.key.keysym.sym = key;
        e.key.keysym.mod = KMOD_LCTRL;
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
        frame();
    }
    EXPECT_EQ(heard, (std::vector<float>{1.1f, 1.2f, 1.1f, 1.0f}));
    EXPECT_EQ(backend.UiScale(), 1.0f);
    // The scale stays within its range.
    backend.SetUiScale(10);
    EXPECT_EQ(backend.UiScale(), gui::kMaxUiScale);
    backend.SetUiScale(0.1f);
    EXPECT_EQ(backend.UiScale(), gui::kMinUiScale);
}

namespace {

// Sets an environment variable for one scope (nullptr unsets it) and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

// A display that does not answer: the window system falls back to a driver that shows nothing,
// and the backend must say it has no window (the console then runs headless) instead of drawing
// into nothing. (Where that driver is not built in, the window system does not start at all.)
TEST(WindowOpen, ADisplayThatDoesNotAnswerOpensNoWindow) {
    ScopedEnv display("DISPLAY", ":64999");  // above the numbers the tests' xvfb-run runs take
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv driver("SDL_VIDEODRIVER", nullptr);
    gui::WindowBackend backend(gui::WindowOptions{.width = 320, .height = 240});
    EXPECT_FALSE(backend.Open());
    const std::string error = backend.Error();
    EXPECT_TRUE(error.find("no display answers at DISPLAY=:64999") != std::string::npos ||
                error.find("cannot start the window system") != std::string::npos)
        << error;
}
