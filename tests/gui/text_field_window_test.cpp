// The window backend's text field and clipboard in a real window (under Xvfb when no display is
// set: the test runs itself there): a click into the field and typed characters reach the
// returned text, a typing by code wins, and the clipboard is the desktop's while the window is
// open and the in-memory one after.
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Engine/core/app_info.hpp"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/gui.hpp"
#include "Engine/gui/window.hpp"
#include "Engine/platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace gui = eng::gui;

struct Field : eng::Behaviour {
    std::string text = "ab";
    void OnGUI() override {
        gui::FloatingWindow(
            5, eng::Rect{0, 0, 640, 400},
            [this](int) {
                gui::BeginRegion(eng::Rect{20, 20, 600, 360});
                text = gui::TextField("field", text, gui::Style{}, {.width = 300, .minHeight = 40});
                gui::EndRegion();
            },
            "");
    }
};

void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }

TEST(TextFieldWindow, TypedTextAndTheClipboardGoThroughTheWindow) {
    if (!gui::DisplayAvailable()) {
        if (!gc::test::XvfbRunAvailable()) GTEST_SKIP() << "no display and no xvfb-run";
        gc::test::RerunUnderXvfb("TextFieldWindow.*");
        return;
    }

    eng::World::Get().Clear();
    eng::app::SetPlaying(true);
    gui::SetClipboardText("kept in memory");
    {
        gui::WindowBackend backend(gui::WindowOptions{.width = 640, .height = 400});
        ASSERT_TRUE(backend.Open()) << backend.Error();
        eng::FrameLoop loop;
        loop.SetBackend(&backend);
        auto field = eng::World::Get().CreateEntity("field")->AddComponent<Field>();
        loop.RunFrame();
        EXPECT_EQ(field->text, "ab");

        // Click into the field, then type.
        SDL_Window* window = SDL_GL_GetCurrentWindow();
        ASSERT_NE(window, nullptr);
        SDL_WarpMouseInWindow(window, 100, 40);
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = SDL_GetWindowID(window);
        e.motion.x = 100;
        e.motion.y = 40;
        push(e);
        loop.RunFrame();
        e = SDL_Event{};
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.windowID = SDL_GetWindowID(window);
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = SDL_PRESSED;
        e.button.clicks = 1;
        e.button.x = 100;
        e.button.y = 40;
        push(e);
        loop.RunFrame();
        e.type = SDL_MOUSEBUTTONUP;
        e.button.state = SDL_RELEASED;
        push(e);
        loop.RunFrame();
        e = SDL_Event{};
        e.type = SDL_TEXTINPUT;
        e.text.windowID = SDL_GetWindowID(window);
        std::snprintf(e.text.text, sizeof e.text.text, "%s", "cd");
        push(e);
        for (int i = 0; i < 3; ++i) loop.RunFrame();
        EXPECT_EQ(field->text, "abcd");

        gui::TypeNextPass("field", "by code");
        loop.RunFrame();
        EXPECT_EQ(field->text, "by code");

        // The desktop's clipboard while the window is open.
        gui::SetClipboardText("copied line 1\ncopied line 2");
        char* system = SDL_GetClipboardText();
        EXPECT_STREQ(system, "copied line 1\ncopied line 2");
        SDL_free(system);
        EXPECT_EQ(gui::ClipboardText(), "copied line 1\ncopied line 2");
        eng::World::Get().Clear();
    }
    EXPECT_EQ(gui::ClipboardText(), "kept in memory");
}

}  // namespace
