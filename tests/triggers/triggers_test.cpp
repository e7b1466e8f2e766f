// Stroke tracking over the screen quadrants, named triggers, the unlock check and the
// frame-rate counter of the console component, driven frame by frame through eng::input.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/input.hpp"
#include "Engine/core/settings.hpp"
#include "Engine/core/world.hpp"

namespace {

using Base::Debuger;
using eng::input::TouchPhase;

// One screen 1080 x 1920: middle lines at x = 540 and y = 960.
constexpr float kUR[2] = {800, 1500};
// Quadrants are numbered from the upper right, counter-clockwise, with y growing upwards: kUR lies
// in "1", kUL in "2", kLL in "3" and kLR in "4". The expected keys below follow from that, so kUR,
// kUL, kLL gives "1,2,3".
constexpr float kUL[2] = {200, 1500};
constexpr float kLL[2] = {200, 300};
constexpr float kLR[2] = {800, 300};

// Goes from the last index down, so an index still to be visited stays valid even if feeding an
// end shortens the list. No update runs in here, so a stroke left half done does not fire from
// these releases.
void endAllInput() {
    for (int i = eng::input::TouchCount() - 1; i >= 0; --i) {
        auto t = eng::input::GetTouch(i);
        eng::input::FeedTouch(t.fingerId, t.x, t.y, TouchPhase::Ended);
    }
    eng::input::FeedMouseButton(false, 0, 0);
    eng::input::BeginFrame();
}

// One engine frame: the frame's input edges are reset, `feed` delivers its events, the
// per-frame steps run.
void frame(const std::function<void()>& feed = {}) {
    // The reset has to come before `feed`: done afterwards it would wipe the presses and releases
    // just delivered, and the update would not see them.
    eng::input::BeginFrame();
    if (feed) feed();
    eng::World::Get().RunStartsAndUpdates();
}

// One event per frame, so three calls give the console three updates. The reference to an array of
// two accepts the k constants but not a plain pointer; tests that hold points as pointers feed the
// touch themselves.
void touch(int finger, const float (&p)[2], TouchPhase phase) {
    frame([&] { eng::input::FeedTouch(finger, p[0], p[1], phase); });
}

// Returns a copy made while the lock is still held, so the caller may use it freely afterwards. An
// empty queue gives an empty string.
std::string lastQueuedLine() {
    std::lock_guard lock(Debuger::toLogQueueLock);
    return Debuger::toLogQueue.empty() ? std::string() : Debuger::toLogQueue.back().first;
}

class Triggers : public ::testing::Test {
protected:
    // Input, time scale, screen size and the console's configuration are global, so each test
    // starts by setting them again instead of relying on what the one before left. No frame is run
    // here: the first frame() of a test is the new console's first step.
    void SetUp() override {
        eng::World::Get().Clear();
        eng::screen::SetSize(1080, 1920);
        eng::frametime::SetTimeScale(1.0f);
        eng::frametime::SetDeltaTime(1.0f / 60.0f);
        eng::input::SetTouchSupported(true);
        endAllInput();
        // config() is virtual and is called from SetUp rather than a constructor, so the override
        // of a derived fixture is the one used. It comes before Enabled(true) so that the console
        // starts under the case's configuration.
        Debuger::Configure(config());
        Debuger::Enabled(true);
        // Later code dereferences Instance() without a check; a fatal failure here keeps the test
        // body from running on a null console.
        ASSERT_TRUE(eng::IsAlive(Debuger::Instance()));
    }
    // The recorded callbacks hold a pointer to this fixture. Disabling the console drops the
    // instance that owns them, before the fixture itself is destroyed.
    void TearDown() override {
        endAllInput();
        Debuger::Enabled(false);
        eng::World::Get().Clear();
    }
    // The case's console configuration, applied once by SetUp.
    virtual Debuger::Config config() const { return {}; }

    // Records every firing as "<registered key>:<argument>".
    void recordOn(const std::string& key) {
        // Key and argument are recorded separately, so a callback run with the wrong argument
        // shows up: a correct firing of "1,2" reads "1,2:1,2", and the empty key reads ":".
        Debuger::AddTrigger(key, [this, key](const std::string& arg) { fired.push_back(key + ":" + arg); });
    }
    std::vector<std::string> fired;
};

// The middle is an integer half, and a point counts as right or upper only when it is strictly
// greater. For a width of 1081 the half is 540, so x = 540.5 is already right ("1"), although it
// is the exact centre; a floating-point half would give "2".
TEST(TriggerQuadrants, MiddleLinesBelongToTheLeftAndLowerQuadrants) {
    struct Case {
        int w, h;
        float x, y;
        const char* quadrant;
    };
    const Case cases[] = {
        {1080, 1920, 540, 960, "3"},   // on both middle lines
        {1080, 1920, 541, 961, "1"},
        {1080, 1920, 540, 961, "2"},   // on the vertical line, upper half
        {1080, 1920, 541, 960, "4"},   // on the horizontal line, right half
        {1080, 1920, 540.5f, 960.5f, "1"},
        {1080, 1920, 0, 0, "3"},
        {1080, 1920, 1080, 1920, "1"},
        {1080, 1920, 0, 1920, "2"},
        {1080, 1920, 1080, 0, "4"},
        {1081, 1920, 540, 1000, "2"},  // 1081 / 2 is still 540
        {1081, 1920, 540.5f, 1000, "1"},
        {1081, 1921, 541, 960, "4"},   // 1921 / 2 is 960
        {1081, 1921, 541, 960.5f, "1"},
        {1, 1, 0, 0, "3"},              // halves of 0: only the origin's own line
        {1, 1, 0.5f, 0.5f, "1"},
    };
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    for (const auto& c : cases)
        EXPECT_STREQ(Debuger::quadrantOf({c.x, c.y}, c.w, c.h), c.quadrant)
            << c.w << "x" << c.h << " at (" << c.x << ", " << c.y << ")";
}

// All cases run on one console instance, one after the other, so anything a stroke leaves behind
// would spoil the key of the next. A quadrant is added only when it differs from the last one
// recorded: reports in 1, 1, 2, 2, 1 give "1,2,1".
TEST_F(Triggers, TouchStrokesFireTheKeyOfTheQuadrantsTheyCrossed) {
    struct Step {
        const float* pos;
        TouchPhase phase;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> fired;
    };
    // In the cancelled case the first finger records "1", its cancel in the upper left adds
    // nothing, and the new finger adds "2" and "3". In the last case "4,1" has no callback; if it
    // were kept, the second stroke would become "4,1,2,3" and match nothing.
    const std::vector<Case> cases = {
        {"upper right, upper left, lower left",
         {{kUR, TouchPhase::Began}, {kUR, TouchPhase::Moved}, {kUL, TouchPhase::Moved}, {kLL, TouchPhase::Moved},
          {kLL, TouchPhase::Ended}},
         {"1,2,3:1,2,3"}},
        {"back and forth inside one quadrant, out and back",
         {{kUR, TouchPhase::Began},
          {kUR, TouchPhase::Moved},
          {kUR, TouchPhase::Stationary},
          {kUR, TouchPhase::Moved},
          {kUL, TouchPhase::Moved},
          {kUL, TouchPhase::Moved},
          {kUR, TouchPhase::Moved},
          {kUR, TouchPhase::Ended}},
         {"1,2,1:1,2,1"}},
        {"tap without movement", {{kLR, TouchPhase::Began}, {kLR, TouchPhase::Ended}}, {":"}},
        {"the touch-down quadrant counts only when a move is reported there",
         {{kLR, TouchPhase::Began}, {kUR, TouchPhase::Moved}, {kUL, TouchPhase::Moved}, {kLL, TouchPhase::Moved},
          {kLL, TouchPhase::Ended}},
         {"1,2,3:1,2,3"}},
        {"a cancelled touch neither extends nor ends the stroke",
         {{kUR, TouchPhase::Began}, {kUR, TouchPhase::Moved}, {kUL, TouchPhase::Canceled},
          // a fresh finger carries on the same stroke
          {kUL, TouchPhase::Began}, {kUL, TouchPhase::Moved}, {kLL, TouchPhase::Moved}, {kLL, TouchPhase::Ended}},
         {"1,2,3:1,2,3"}},
        {"a key without callbacks fires nothing and is cleared",
         {{kLR, TouchPhase::Began}, {kLR, TouchPhase::Moved}, {kUR, TouchPhase::Moved}, {kUR, TouchPhase::Ended},
          {kUR, TouchPhase::Began}, {kUR, TouchPhase::Moved}, {kUL, TouchPhase::Moved}, {kLL, TouchPhase::Moved},
          {kLL, TouchPhase::Ended}},
         {"1,2,3:1,2,3"}},
    };
    recordOn("1,2,3");
    recordOn("1,2,1");
    // The empty key is registered too, so a stroke that wrongly ends with nothing recorded appears
    // as an extra ":" instead of passing unnoticed.
    recordOn("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fired.clear();
        for (const auto& s : c.steps) frame([&] { eng::input::FeedTouch(7, s.pos[0], s.pos[1], s.phase); });
        EXPECT_EQ(fired, c.fired);
        // Checked after the lift in each case: the recorded quadrants must be gone whether or not
        // a callback was found for the key.
        EXPECT_TRUE(Debuger::Instance()->triggerNow.empty());
    }
}

// A resting finger reports Stationary, which records no quadrant, so the key is still empty at the
// lift. Three taps must give three firings: an empty stroke counts as a stroke each time.
TEST_F(Triggers, EveryTapFiresTheEmptyKey) {
    recordOn("");
    for (int i = 0; i < 3; ++i) {
        touch(1, kUL, TouchPhase::Began);
        touch(1, kUL, TouchPhase::Stationary);
        touch(1, kUL, TouchPhase::Ended);
    }
    EXPECT_EQ(fired, (std::vector<std::string>{":", ":", ":"}));
}

TEST_F(Triggers, SecondFingerPausesTheStrokeAndLiftingItDoesNotEndIt) {
    // Only "1,4" should fire. The other keys catch the possible mistakes: "1,2,3,4" if the
    // two-finger sweep were recorded, "1" if lifting the second finger ended the stroke, and "" if
    // the stroke were dropped.
    recordOn("1,4");
    recordOn("1,2,3,4");
    recordOn("1");
    recordOn("");
    touch(1, kUR, TouchPhase::Began);
    touch(1, kUR, TouchPhase::Moved);
    frame([] { eng::input::FeedTouch(2, kUL[0], kUL[1], TouchPhase::Began); });
    // Both fingers sweep the other quadrants: nothing is recorded.
    frame([] {
        eng::input::FeedTouch(1, kUL[0], kUL[1], TouchPhase::Moved);
        eng::input::FeedTouch(2, kLL[0], kLL[1], TouchPhase::Moved);
    });
    // The second finger has no event in this frame but is still down, so the stroke stays paused
    // and the first finger's move to the lower left is not added.
    frame([] { eng::input::FeedTouch(1, kLL[0], kLL[1], TouchPhase::Moved); });
    EXPECT_EQ(Debuger::Instance()->triggerNow, std::vector<std::string>{"1"});
    // Lifting one finger (still two touches in that frame) does not end the stroke.
    frame([] { eng::input::FeedTouch(2, kLL[0], kLL[1], TouchPhase::Ended); });
    EXPECT_TRUE(fired.empty());
    // With one finger left, recording goes on from the "1" kept before the pause, and this move
    // adds "4".
    touch(1, kLR, TouchPhase::Moved);
    touch(1, kLR, TouchPhase::Ended);
    EXPECT_EQ(fired, std::vector<std::string>{"1,4:1,4"});
}

TEST_F(Triggers, MouseStrokesOnADeviceWithoutTouch) {
    // Overrides what SetUp chose. The mouse is followed only on a device without touch, as the
    // next test shows from the other side.
    eng::input::SetTouchSupported(false);
    recordOn("1,2,3");
    recordOn("1");
    recordOn("");

    // Press in the upper right, drag through the upper left into the lower left, release.
    frame([] { eng::input::FeedMouseButton(true, kUR[0], kUR[1]); });
    frame([] { eng::input::FeedMouseMove(kUL[0], kUL[1]); });
    frame([] { eng::input::FeedMouseMove(kLL[0], kLL[1]); });
    // The held button reports the lower left again; as it equals the last quadrant recorded, the
    // key stays "1,2,3".
    frame();  // held without moving
    frame([] { eng::input::FeedMouseButton(false, kLL[0], kLL[1]); });
    EXPECT_EQ(fired, std::vector<std::string>{"1,2,3:1,2,3"});

    // A held button records where it is, so a click over two frames gives that quadrant...
    fired.clear();
    // The button is down when this frame's update runs, so "1" is recorded now; the release in the
    // next frame ends the stroke.
    frame([] { eng::input::FeedMouseButton(true, kUR[0], kUR[1]); });
    frame([] { eng::input::FeedMouseButton(false, kUR[0], kUR[1]); });
    EXPECT_EQ(fired, std::vector<std::string>{"1:1"});
    // ...and a click within one frame the empty key.
    fired.clear();
    // By the time the update runs the button is up again: it sees the release but no held button,
    // so the stroke ends with nothing recorded.
    frame([] {
        eng::input::FeedMouseButton(true, kUR[0], kUR[1]);
        eng::input::FeedMouseButton(false, kUR[0], kUR[1]);
    });
    EXPECT_EQ(fired, std::vector<std::string>{":"});
    // Moving without the button records nothing.
    fired.clear();
    frame([] { eng::input::FeedMouseMove(kUL[0], kUL[1]); });
    EXPECT_TRUE(Debuger::Instance()->triggerNow.empty());
}

TEST_F(Triggers, DeviceWithTouchIgnoresTheMouse) {
    recordOn("1,2,3");
    recordOn("1");
    frame([] { eng::input::FeedMouseButton(true, kUR[0], kUR[1]); });
    frame([] { eng::input::FeedMouseMove(kUL[0], kUL[1]); });
    frame([] { eng::input::FeedMouseButton(false, kLL[0], kLL[1]); });
    EXPECT_TRUE(fired.empty());
    EXPECT_TRUE(Debuger::Instance()->triggerNow.empty());
}

// Registering the same callable twice makes it run twice; nothing is merged. The key depends on
// direction, so the callback for "2,1" stays silent. The stroke begins with a move and no
// touch-down, which is enough to start recording.
TEST_F(Triggers, CallbacksRunInRegistrationOrderWithTheKey) {
    std::vector<std::string> calls;
    Debuger::AddTrigger("1,2", [&](const std::string& k) { calls.push_back("a " + k); });
    Debuger::AddTrigger("2,1", [&](const std::string& k) { calls.push_back("other " + k); });
    Debuger::AddTrigger("1,2", [&](const std::string& k) { calls.push_back("b " + k); });
    auto twice = [&](const std::string& k) { calls.push_back("c " + k); };
    Debuger::AddTrigger("1,2", twice);
    Debuger::AddTrigger("1,2", twice);
    touch(1, kUR, TouchPhase::Moved);
    touch(1, kUL, TouchPhase::Moved);
    touch(1, kUL, TouchPhase::Ended);
    EXPECT_EQ(calls, (std::vector<std::string>{"a 1,2", "b 1,2", "c 1,2", "c 1,2"}));
}

TEST_F(Triggers, CallbackMayRegisterTriggersWhileFiring) {
    int first = 0, added = 0;
    Debuger::AddTrigger("1", [&](const std::string&) {
        ++first;
        // Grows the very list being fired (and the map) on every firing.
        for (int i = 0; i < 64; ++i) Debuger::AddTrigger("1", [&](const std::string&) { ++added; });
        // `first` grows with each firing, so this adds a new key each time, "4,1,1" and then
        // "4,1,2", rather than extending an existing list.
        Debuger::AddTrigger("4,1," + std::to_string(first), [](const std::string&) {});
    });
    touch(1, kUR, TouchPhase::Moved);
    touch(1, kUR, TouchPhase::Ended);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(added, 0);  // added during the firing: they run from the next stroke
    touch(1, kUR, TouchPhase::Moved);
    touch(1, kUR, TouchPhase::Ended);
    EXPECT_EQ(first, 2);
    // The second firing runs the 64 callbacks added by the first and adds 64 more, which wait for
    // a third stroke; 128 here would mean that the list was read while it grew.
    EXPECT_EQ(added, 64);
}

TEST_F(Triggers, CallbackMayDisableTheConsoleWhileFiring) {
    int after = 0;
    Debuger::AddTrigger("1", [](const std::string&) { Debuger::Enabled(false); });
    Debuger::AddTrigger("1", [&](const std::string&) { ++after; });
    touch(1, kUR, TouchPhase::Moved);
    touch(1, kUR, TouchPhase::Ended);
    // The first callback removed the console, yet the second still ran: a firing goes through its
    // whole list, which therefore must not depend on the instance staying alive.
    EXPECT_EQ(after, 1);
    EXPECT_FALSE(Debuger::Enabled());
    EXPECT_FALSE(eng::IsAlive(Debuger::Instance()));
}

// If the exception left the "1" recorded, the second stroke would end as "1,2"; that key is
// registered so the mistake would be visible. The recorded quadrants must be cleared even when a
// callback throws.
TEST_F(Triggers, FailingCallbackDoesNotLeakItsStrokeIntoTheNext) {
    Debuger::AddTrigger("1", [](const std::string&) { throw std::runtime_error("trigger failed"); });
    recordOn("2");
    recordOn("1,2");
    touch(1, kUR, TouchPhase::Moved);
    touch(1, kUR, TouchPhase::Ended);  // the failure ends this frame's step; the engine logs it
    touch(1, kUL, TouchPhase::Moved);
    touch(1, kUL, TouchPhase::Ended);
    EXPECT_EQ(fired, std::vector<std::string>{"2:2"});
}

TEST_F(Triggers, NothingIsRegisteredWhileTheConsoleIsDisabled) {
    // A copy, not a reference: the instance it is read from is gone after the next Enabled(false),
    // and the new one is compared with it.
    const auto builtIn = Debuger::Instance()->triggerArr;
    ASSERT_EQ(builtIn.size(), 23u);
    Debuger::Enabled(false);
    ASSERT_FALSE(Debuger::Enabled());

    // Both calls must do nothing without a console: neither may create one, nor be kept and
    // applied to the instance made later.
    Debuger::AddTrigger("1", [this](const std::string& k) { fired.push_back(k); });
    Debuger::SetTrigger({"1", "2"});
    EXPECT_FALSE(eng::IsAlive(Debuger::Instance())) << "a disabled console creates no instance";

    Debuger::Enabled(true);
    ASSERT_TRUE(eng::IsAlive(Debuger::Instance()));
    EXPECT_EQ(Debuger::Instance()->triggerArr, builtIn);
    touch(1, kUR, TouchPhase::Moved);
    touch(1, kUR, TouchPhase::Ended);
    EXPECT_TRUE(fired.empty());
}

// Unlike the configuration, named triggers are lost with their instance: code that disables and
// enables the console has to register them again.
TEST_F(Triggers, TriggersBelongToTheInstance) {
    recordOn("1");
    Debuger::Enabled(false);
    Debuger::Enabled(true);
    touch(1, kUR, TouchPhase::Moved);
    touch(1, kUR, TouchPhase::Ended);
    EXPECT_TRUE(fired.empty());
}

TEST_F(Triggers, SetTriggerReplacesTheUnlockSequenceOnlyWithElements) {
    auto inst = Debuger::Instance();
    EXPECT_EQ(inst->triggerArr,
              (std::vector<std::string>{"2", "4", "4", "2", "2", "4", "2", "4", "4", "2", "4", "2",
                                        "2", "4", "4", "2", "2", "4", "2", "4", "4", "2", "4"}));
    Debuger::SetTrigger({"3", "1"});
    EXPECT_EQ(inst->triggerArr, (std::vector<std::string>{"3", "1"}));
    // An empty list is ignored rather than stored, so the sequence set before it stays in force.
    Debuger::SetTrigger({});
    EXPECT_EQ(inst->triggerArr, (std::vector<std::string>{"3", "1"}));
}

// The same fixture with a console that starts locked behind the short sequence "2", "4", "1",
// drawn as kUL, kLR, kUR.
class Unlock : public Triggers {
protected:
    void SetUp() override {
        // Start from a device where debugging was never switched on.
        eng::settings::SetInt("Debuger_doDebug", 0);
        // The unlocking test leaves both settings at 1 and the popup flag on. They are put back
        // before the base SetUp creates the console, which would otherwise start with debugging
        // already on.
        eng::settings::SetInt("Debuger_popupException", 0);
        Debuger::PopupException.store(false);
        Triggers::SetUp();
        ASSERT_FALSE(Debuger::IsWorking());
        // Has to follow Triggers::SetUp, because SetTrigger has no effect while there is no
        // console.
        Debuger::SetTrigger({"2", "4", "1"});
        // The unlock sequence is also registered as a named trigger, so a test can tell the stroke
        // that unlocks from the same stroke drawn later.
        recordOn("2,4,1");
        recordOn("1");
    }
    Debuger::Config config() const override {
        Debuger::Config c;
        c.unlockGestureRequired = true;
        return c;
    }
    // Draws one move per point, each in its own frame, and lifts the finger at the last point in a
    // further frame. `points` must not be empty, since back() is used for the lift.
    void stroke(const std::vector<const float*>& points) {
        for (auto* p : points) frame([&] { eng::input::FeedTouch(3, p[0], p[1], TouchPhase::Moved); });
        frame([&] { eng::input::FeedTouch(3, points.back()[0], points.back()[1], TouchPhase::Ended); });
    }
};

// The strokes read "2,4", "2,4,1,2", "2,4,3" and "4,2,1" against "2,4,1". The whole stroke has to
// match, so a correct beginning with one quadrant too many is refused as well.
TEST_F(Unlock, WrongStrokesKeepTheConsoleLocked) {
    const std::vector<std::vector<const float*>> wrong = {
        {kUL, kLR},            // too short
        {kUL, kLR, kUR, kUL},  // too long
        {kUL, kLR, kLL},       // same length, last differs
        {kLR, kUL, kUR},       // same length, first differs
    };
    for (const auto& points : wrong) {
        stroke(points);
        // Each failed attempt is thrown away at the lift, so several short strokes cannot add up
        // to the sequence.
        EXPECT_TRUE(Debuger::Instance()->triggerNow.empty());
    }
    EXPECT_FALSE(Debuger::logToGUI.load());
    EXPECT_FALSE(Debuger::IsWorking());
    EXPECT_TRUE(fired.empty()) << "named triggers stay silent while locked";
}

TEST_F(Unlock, TheSequenceUnlocksAndSwitchesDebuggingOn) {
    stroke({kUL, kLR, kUR});
    EXPECT_TRUE(fired.empty()) << "the unlocking stroke itself fires nothing";
    EXPECT_TRUE(Debuger::logToGUI.load());
    EXPECT_TRUE(Debuger::logToConsole.load());
    EXPECT_TRUE(Debuger::IsWorking());
    EXPECT_TRUE(Debuger::PopupException.load());
    // The default of -1 tells a setting that was never written from one stored as 0.
    EXPECT_EQ(eng::settings::GetInt("Debuger_doDebug", -1), 1);
    EXPECT_EQ(eng::settings::GetInt("Debuger_popupException", -1), 1);
    // The queued line has a prefix ending in "]" before the message, so the text is searched for
    // instead of compared whole.
    EXPECT_NE(lastQueuedLine().find("] Exception popup enabled"), std::string::npos) << lastQueuedLine();
    EXPECT_TRUE(Debuger::Instance()->triggerNow.empty());

    // Once unlocked, the same stroke is an ordinary named trigger, and so is the single "1".
    stroke({kUL, kLR, kUR});
    stroke({kUR});
    EXPECT_EQ(fired, (std::vector<std::string>{"2,4,1:2,4,1", "1:1"}));
    // Unlocking switched this shared flag on, and neither TearDown nor SetUp resets it; left on,
    // it would carry over into later tests.
    Debuger::logToConsole.store(false);
}

TEST_F(Triggers, TesterSequenceReachesEveryInstance) {
    Debuger::Config config;
    config.unlockGestureRequired = true;
    config.unlockSequence = {"1", "3"};
    Debuger::Configure(config);
    // No frame has run since Configure: a console that already exists takes the new sequence at
    // once.
    EXPECT_EQ(Debuger::Instance()->triggerArr, (std::vector<std::string>{"1", "3"}));
    Debuger::Enabled(false);
    Debuger::Enabled(true);
    frame();  // the new instance's first step takes the tester's sequence
    EXPECT_EQ(Debuger::Instance()->triggerArr, (std::vector<std::string>{"1", "3"}));
    // The configured sequence is taken over once, not in each step; otherwise the next frame would
    // put "1", "3" back over this one.
    Debuger::SetTrigger({"4"});
    frame();
    EXPECT_EQ(Debuger::Instance()->triggerArr, std::vector<std::string>{"4"});
}

// A drawable stroke has at least one element, each exactly "1" to "4", and no two equal
// neighbours. "12" fails because it is a single element, and " 2" because of its space.
TEST(TriggerStrokes, DrawableStrokes) {
    struct Case {
        std::vector<std::string> seq;
        bool drawable;
    };
    const Case cases[] = {
        {{"1", "2", "3"}, true},
        {{"4"}, true},
        {{"1", "2", "1"}, true},
        {{}, false},
        {{"2", "4", "4", "2"}, false},  // a quadrant is never recorded twice in a row
        {{"0"}, false},
        {{"5"}, false},
        {{"12"}, false},
        {{""}, false},
        {{"1", " 2"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Base::Debuger::IsDrawableStroke(c.seq), c.drawable) << ::testing::PrintToString(c.seq);
}

// The interval runs on scaled time, while the rate uses the real frame length. In the third frame
// the remaining 0.05 s less 0.0625 s falls below zero, so the mean of 8 and 16 is shown. In the
// fifth, 0.25 s at scale 2 counts as 0.5 s, longer than the whole interval, so it reports at once.
TEST_F(Triggers, FrameRateIsTheMeanOfPerFrameRatesEveryUpdateInterval) {
    struct Frame {
        float unscaledSeconds;
        float timeScale;
        const char* frameStr;  // after this frame
    };
    // Powers of two keep the sums exact; the interval is 0.3 s.
    const Frame frames[] = {
        {0.125f, 1, "8.00"},   // timeleft starts at 0: the first frame reports
        {0.125f, 1, "8.00"},   // timeleft 0.175 -> 0.05
        {0.0625f, 1, "12.00"}, // mean of 8 and 16 per second, not 2 frames / 0.1875 s
        {0.25f, 0.5f, "12.00"},  // scaled duration 0.125 s: the real rate is still 4
        {0.25f, 2.0f, "4.00"},   // scaled 0.5 s: mean of 4 and 4
    };
    for (const auto& f : frames) {
        // Both values are set before the frame runs, because the counter reads them during its
        // update.
        eng::frametime::SetDeltaTime(f.unscaledSeconds);
        eng::frametime::SetTimeScale(f.timeScale);
        frame();
        EXPECT_EQ(Debuger::FrameRateText(), f.frameStr) << f.unscaledSeconds << " s at scale " << f.timeScale;
    }
}

TEST_F(Triggers, PausedFramesLeaveTheLastRate) {
    eng::frametime::SetDeltaTime(0.125f);
    frame();
    ASSERT_EQ(Debuger::FrameRateText(), "8.00");
    eng::frametime::SetTimeScale(0);
    // Thirty frames are far more than one interval's worth, yet at scale 0 they must neither
    // trigger a report nor enter the mean.
    for (int i = 0; i < 30; ++i) frame();
    EXPECT_EQ(Debuger::FrameRateText(), "8.00");
    eng::frametime::SetTimeScale(1);
    // Half a second is longer than the interval, so this one frame reports. "2.00" is its rate
    // alone; had the 30 paused frames been counted at 8 each, the mean would be about 7.81.
    eng::frametime::SetDeltaTime(0.5f);
    frame();
    EXPECT_EQ(Debuger::FrameRateText(), "2.00");
}

TEST_F(Triggers, NoFrameRateWhileLocked) {
    Debuger::Config locked;
    locked.unlockGestureRequired = true;
    // Locks the console that SetUp started unlocked. The five frames below last 0.625 s, over two
    // intervals, so an active counter would have reported.
    Debuger::Configure(locked);
    eng::frametime::SetDeltaTime(0.125f);
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_EQ(Debuger::FrameRateText(), "");
}

}  // namespace

namespace {

// A backend that plays a script of input events, one list per frame, from its event poll.
class ScriptedBackend : public eng::FrameBackend {
public:
    explicit ScriptedBackend(std::vector<std::function<void()>> frames) : frames_(std::move(frames)) {}
    bool PollEvents() override {
        // Each poll plays one entry, moving the index on before the entry runs. After the last one
        // the polls deliver nothing but still return true.
        if (next_ < frames_.size()) frames_[next_++]();
        return true;
    }
    // True as soon as the last entry has been played, within the poll itself; the update that
    // reacts to it comes later in the same frame.
    bool Done() const { return next_ >= frames_.size(); }

private:
    std::vector<std::function<void()>> frames_;
    std::size_t next_ = 0;
};

TEST_F(Triggers, StrokesFedByTheBackendPollReachTheTriggersThroughTheFrameLoop) {
    eng::input::SetTouchSupported(false);
    recordOn("4,1,2");
    // Declared before the loop, which is given its address, so the backend outlives the loop. The
    // four entries span four frames: the press records "4", the moves add "1" and "2", and the
    // release fires the key.
    ScriptedBackend backend({
        [] { eng::input::FeedMouseButton(true, kLR[0], kLR[1]); },
        [] { eng::input::FeedMouseMove(kUR[0], kUR[1]); },
        [] { eng::input::FeedMouseMove(kUL[0], kUL[1]); },
        [] { eng::input::FeedMouseButton(false, kUL[0], kUL[1]); },
    });
    eng::FrameLoop loop(1000);
    loop.SetBackend(&backend);
    // Waiting for Done() is enough only because the loop finishes the frame, updates included,
    // before it stops; the release is delivered in the very poll that makes Done() true.
    ASSERT_TRUE(loop.RunUntil([&] { return backend.Done(); }, std::chrono::seconds(10)));
    loop.SetBackend(nullptr);
    EXPECT_EQ(fired, std::vector<std::string>{"4,1,2:4,1,2"});
    EXPECT_FALSE(Debuger::FrameRateText().empty()) << "the loop's frames are counted";
}

}  // namespace
