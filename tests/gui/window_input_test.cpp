// The window's pointer events as the input layer sees them: SDL's top-left window pixels become
// the engine's screen coordinates (origin lower left, y up), for the mouse and for touches.
#include <gtest/gtest.h>

#include "Engine/core/input.hpp"
#include "Engine/gui/detail/sdl_input.hpp"

namespace {

namespace in = eng::input;
// Window size passed with every event here. Pixels run from 0 to W - 1 and 0 to H - 1, so a
// flipped y is H - 1 - y; H - y would be one pixel off.
constexpr int W = 1280, H = 800;

// Only the type tells a press from a release, since the state field stays zero. A which of
// SDL_TOUCH_MOUSEID marks a mouse event that SDL made from a touch.
SDL_Event mouseButton(Uint32 type, int x, int y, Uint8 button = SDL_BUTTON_LEFT, Uint32 which = 0) {
    SDL_Event e{};
    e.type = type;
    e.button.x = x;
    e.button.y = y;
    e.button.button = button;
    e.button.which = which;
    return e;
}
SDL_Event mouseMotion(int x, int y, Uint32 which = 0) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.which = which;
    return e;
}
// Takes x and y as fractions of the window from 0 to 1, as SDL reports fingers, not as pixels.
SDL_Event finger(Uint32 type, SDL_FingerID id, float x, float y) {
    SDL_Event e{};
    e.type = type;
    e.tfinger.fingerId = id;
    e.tfinger.x = x;
    e.tfinger.y = y;
    return e;
}

class WindowInput : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // The input state outlives a test, so this runs both before and after each one.
    static void reset() {
        // Runs from the last touch down, so the indices still to be visited stay valid should an
        // ended touch leave the list.
        for (int i = in::TouchCount() - 1; i >= 0; --i) {
            auto t = in::GetTouch(i);
            in::FeedTouch(t.fingerId, t.x, t.y, in::TouchPhase::Ended);
        }
        in::FeedMouseButton(false, 0, 0);
        // New frames begin only after the releases above are fed; otherwise those would still
        // count as events of the next test's frame.
        in::BeginFrame();
        in::BeginFrame();
    }
};

TEST_F(WindowInput, MousePositionsAreFlippedToYUp) {
    struct Case {
        int x, y;
        float ex, ey;
    };
    // The two opposite corners and an inner point: y = 300 becomes 800 - 1 - 300 = 499.
    for (const Case& c : {Case{0, 0, 0, H - 1}, Case{W - 1, H - 1, W - 1, 0}, Case{100, 300, 100, H - 1 - 300}}) {
        ASSERT_TRUE(eng::gui::detail::FeedPointerEvent(mouseMotion(c.x, c.y), W, H));
        EXPECT_FLOAT_EQ(in::MouseX(), c.ex) << c.x << "," << c.y;
        EXPECT_FLOAT_EQ(in::MouseY(), c.ey) << c.x << "," << c.y;
    }
}

TEST_F(WindowInput, LeftButtonPressAndReleaseReachTheInputLayer) {
    ASSERT_TRUE(eng::gui::detail::FeedPointerEvent(mouseButton(SDL_MOUSEBUTTONDOWN, 10, 20), W, H));
    EXPECT_TRUE(in::MouseHeld());
    EXPECT_TRUE(in::MousePressedThisFrame());
    EXPECT_FLOAT_EQ(in::MouseY(), H - 1 - 20);
    // Puts the release in a frame of its own, apart from the press.
    in::BeginFrame();
    ASSERT_TRUE(eng::gui::detail::FeedPointerEvent(mouseButton(SDL_MOUSEBUTTONUP, 10, 20), W, H));
    EXPECT_FALSE(in::MouseHeld());
    EXPECT_TRUE(in::MouseReleasedThisFrame());

    // Other buttons, and mouse events that SDL synthesises from touches, are not the mouse.
    in::BeginFrame();
    // A false result means that the event was not taken as pointer input.
    EXPECT_FALSE(eng::gui::detail::FeedPointerEvent(mouseButton(SDL_MOUSEBUTTONDOWN, 1, 1, SDL_BUTTON_RIGHT), W, H));
    EXPECT_FALSE(eng::gui::detail::FeedPointerEvent(
        mouseButton(SDL_MOUSEBUTTONDOWN, 1, 1, SDL_BUTTON_LEFT, SDL_TOUCH_MOUSEID), W, H));
    EXPECT_FALSE(eng::gui::detail::FeedPointerEvent(mouseMotion(5, 5, SDL_TOUCH_MOUSEID), W, H));
    EXPECT_FALSE(in::MouseHeld());
}

TEST_F(WindowInput, FingersBecomeTouchesInScreenPixels) {
    using P = in::TouchPhase;
    ASSERT_TRUE(eng::gui::detail::FeedPointerEvent(finger(SDL_FINGERDOWN, 7, 0.0f, 0.0f), W, H));
    ASSERT_TRUE(eng::gui::detail::FeedPointerEvent(finger(SDL_FINGERDOWN, 8, 1.0f, 1.0f), W, H));
    EXPECT_TRUE(in::TouchSupported());
    ASSERT_EQ(in::TouchCount(), 2);
    auto a = in::GetTouch(0), b = in::GetTouch(1);
    EXPECT_EQ(a.fingerId, 7);
    EXPECT_EQ(a.phase, P::Began);
    EXPECT_FLOAT_EQ(a.x, 0);
    EXPECT_FLOAT_EQ(a.y, H - 1);  // the top left corner
    EXPECT_FLOAT_EQ(b.x, W - 1);
    EXPECT_FLOAT_EQ(b.y, 0);  // the lower right corner

    // Finger 7 moves and finger 8 lifts within one frame. The loop tells them apart by id, so it
    // does not rely on their order.
    in::BeginFrame();
    ASSERT_TRUE(eng::gui::detail::FeedPointerEvent(finger(SDL_FINGERMOTION, 7, 0.5f, 0.25f), W, H));
    ASSERT_TRUE(eng::gui::detail::FeedPointerEvent(finger(SDL_FINGERUP, 8, 1.0f, 1.0f), W, H));
    for (int i = 0; i < in::TouchCount(); ++i) {
        auto t = in::GetTouch(i);
        if (t.fingerId == 7) {
            EXPECT_EQ(t.phase, P::Moved);
            // Positions are not rounded to whole pixels: x is 0.5 * 1279 = 639.5 and y is 799 -
            // 199.75 = 599.25.
            EXPECT_FLOAT_EQ(t.x, 0.5f * (W - 1));
            EXPECT_FLOAT_EQ(t.y, (H - 1) - 0.25f * (H - 1));
        } else {
            EXPECT_EQ(t.phase, P::Ended);
        }
    }
}

}  // namespace
