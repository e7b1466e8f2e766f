// Strokes through the real window: SDL events pushed into the windowed backend's event queue are
// turned into engine input by its poll and reach the console's named triggers. Needs a display
// (CTest runs it under xvfb-run); skipped without one.
#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/input.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/window.hpp"

namespace {

using Base::Debuger;

// A point in SDL's window coordinates: pixels from the top left.
struct WinPoint {
    int x, y;
};

enum class Kind { Mouse, Finger };

SDL_Event mouseButton(bool down, WinPoint p) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.which = 0;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = p.x;
    e.button.y = p.y;
    return e;
}

SDL_Event mouseMotion(WinPoint p) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.which = 0;
    e.motion.state = SDL_BUTTON_LMASK;
    e.motion.x = p.x;
    e.motion.y = p.y;
    return e;
}

SDL_Event finger(Uint32 type, WinPoint p, int w, int h) {
    SDL_Event e{};
    e.type = type;
    e.tfinger.touchId = 1;
    e.tfinger.fingerId = 5;
    e.tfinger.x = static_cast<float>(p.x) / static_cast<float>(w);
    e.tfinger.y = static_cast<float>(p.y) / static_cast<float>(h);
    e.tfinger.pressure = 1;
    return e;
}

class TriggersWindow : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (!eng::gui::DisplayAvailable()) GTEST_SKIP() << "no display; run under xvfb-run";
        eng::World::Get().Clear();
        eng::gui::WindowOptions options;
        options.width = 400;
        options.height = 300;
        backend_ = std::make_unique<eng::gui::WindowBackend>(options);
        ASSERT_TRUE(backend_->Open()) << backend_->Error();
        loop_.SetBackend(backend_.get());
        Debuger::logToGUI.store(true);
        Debuger::Enabled(true);
        ASSERT_TRUE(eng::IsAlive(Debuger::Instance()));
        // Let the window system's own first events (map, expose, pointer entering) arrive and be
        // taken, so that only the pushed events move the pointer.
        for (int i = 0; i < 5; ++i) loop_.RunFrame();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override {
        if (!backend_) return;
        Debuger::Enabled(false);
        eng::World::Get().Clear();
        loop_.SetBackend(nullptr);
        backend_.reset();
    }

    // Pushes one event and runs one frame, so every event lands in a frame of its own.
    void frameWith(SDL_Event e) {
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
        loop_.RunFrame();
    }

    std::unique_ptr<eng::gui::WindowBackend> backend_;
    eng::FrameLoop loop_{1000};
};

TEST_P(TriggersWindow, StrokeFromTheWindowFiresItsTrigger) {
    const int w = eng::screen::Width(), h = eng::screen::Height();
    ASSERT_GT(w, 100);
    ASSERT_GT(h, 100);
    std::vector<std::string> fired;
    Debuger::AddTrigger("1,2,3", [&](const std::string& key) { fired.push_back(key); });
    Debuger::AddTrigger("2,1", [&](const std::string& key) { fired.push_back(key); });

    // Upper right, upper left, lower left; SDL's y grows downwards.
    const WinPoint ur{w * 3 / 4, h / 4}, ul{w / 4, h / 4}, ll{w / 4, h * 3 / 4};
    if (GetParam() == Kind::Mouse) {
        eng::input::SetTouchSupported(false);  // a window system without touch devices
        frameWith(mouseButton(true, ur));
        frameWith(mouseMotion(ul));
        frameWith(mouseMotion(ll));
        frameWith(mouseButton(false, ll));
    } else {
        frameWith(finger(SDL_FINGERDOWN, ur, w, h));
        frameWith(finger(SDL_FINGERMOTION, ur, w, h));
        frameWith(finger(SDL_FINGERMOTION, ul, w, h));
        frameWith(finger(SDL_FINGERMOTION, ll, w, h));
        frameWith(finger(SDL_FINGERUP, ll, w, h));
        EXPECT_TRUE(eng::input::TouchSupported());
    }
    EXPECT_EQ(fired, std::vector<std::string>{"1,2,3"});
    EXPECT_TRUE(Debuger::Instance()->triggerNow.empty());
}

INSTANTIATE_TEST_SUITE_P(Input, TriggersWindow, ::testing::Values(Kind::Mouse, Kind::Finger),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return info.param == Kind::Mouse ? std::string("Mouse") : std::string("Finger");
                         });

}  // namespace
