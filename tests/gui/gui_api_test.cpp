// The GUI layer on the headless backend: begin/end balance and its reports, presses by caption,
// the enabled flag, scroll clamping, control sizes, calls made outside a pass, and which frames
// are presented.
#include <gtest/gtest.h>

#include <cfloat>
#include <stdexcept>
#include <string>
#include <vector>

#include "Engine/core/input.hpp"
#include "Engine/core/log.hpp"
#include "Engine/gui/gui.hpp"
#include "Engine/gui/headless.hpp"

namespace {

namespace gui = eng::gui;
using gui::Widget;

// The list is a function-local static because recordError is a plain function with no fixture to
// write to. It outlives each test, so SetUp clears it, and tests that look at one pass in
// isolation clear it themselves.
std::vector<std::string>& engineErrors() {
    static std::vector<std::string> errors;
    return errors;
}
// Keeps error entries and drops other log types, so an ordinary log line written during a pass
// cannot upset the exact comparisons of reports.
void recordError(const std::string& message, const std::string&, eng::LogType type) {
    if (type == eng::LogType::Error) engineErrors().push_back(message);
}

// Each test gets its own backend and style, but the theme, the error list and the log handler are
// shared by the process. SetUp therefore resets the first two before adding the handler, and
// TearDown removes the handler under the same function address.
class GuiApi : public ::testing::Test {
protected:
    void SetUp() override {
        gui::ResetSharedTheme();
        engineErrors().clear();
        eng::enginelog::AddHandler(&recordError);
    }
    void TearDown() override { eng::enginelog::RemoveHandler(&recordError); }

    // Runs one whole pass around the body. EndGui is not guarded: an exception that escapes the
    // body skips it and leaves the pass open, so a body that may throw has to catch inside itself.
    template <class F>
    void pass(F&& body) {
        backend.BeginGui();
        body();
        backend.EndGui();
    }
    // Reduces the last pass to its sequence of record kinds. Closing records such as EndRow are
    // part of it, so a comparison checks nesting and order without depending on positions or
    // captions.
    std::vector<Widget> kinds() const {
        std::vector<Widget> k;
        for (const auto& r : backend.LastPass()) k.push_back(r.kind);
        return k;
    }

    gui::HeadlessBackend backend;
    gui::Style style;
};

TEST_F(GuiApi, UnbalancedCallsWriteTheirReportOncePerPass) {
    struct Case {
        const char* name;
        // A plain function pointer, so the case lambdas below cannot capture anything.
        void (*body)();
        // Compared as an exact list: order and number both count. Two groups left open give a
        // single layout report, and an open scroll inside an open region gives the clip report
        // before the layout one.
        std::vector<std::string> reports;
    };
    const std::string layout = gui::kLayoutStateReport, clip = gui::kClipStackReport;
    const std::vector<Case> cases{
        {"balanced", [] { gui::BeginRow(); gui::BeginColumn(); gui::EndColumn(); gui::EndRow(); }, {}},
        {"row left open", [] { gui::BeginRow(); }, {layout}},
        {"two groups left open", [] { gui::BeginColumn(); gui::BeginRow(); }, {layout}},
        {"end without begin", [] { gui::EndColumn(); }, {layout}},
        {"ends crossed", [] { gui::BeginRow(); gui::BeginColumn(); gui::EndRow(); gui::EndColumn(); }, {layout}},
        {"scroll left open", [] { gui::BeginScroll({}, {.height = 50}); }, {clip}},
        {"scroll and region left open", [] { gui::BeginRegion({0, 0, 10, 10}); gui::BeginScroll({}, {.height = 5}); }, {clip, layout}},
        {"window content leaves a row open",
         [] { gui::FloatingWindow(0, {0, 0, 100, 100}, [](int) { gui::BeginRow(); }, ""); }, {layout}},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 2; ++round) {  // each pass reports afresh
            // Without this the second round would also hold the first round's reports, and the
            // comparison could not tell a repeated report from an old one.
            engineErrors().clear();
            pass(c.body);
            EXPECT_EQ(engineErrors(), c.reports) << c.name << ", pass " << round;
        }
    }
}

TEST_F(GuiApi, LeftOpenGroupsAreClosedInsideTheirWindow) {
    pass([] {
        gui::FloatingWindow(0, {0, 0, 100, 100}, [](int) { gui::BeginRow(); gui::BeginScroll({}, {.height = 5}); }, "w");
        gui::Text("after", gui::Style{});
    });
    // The closing records come innermost first, EndScroll and then EndRow, and both stand before
    // EndWindow. The text drawn afterwards is thus outside the window's groups.
    EXPECT_EQ(kinds(), (std::vector<Widget>{Widget::Window, Widget::Row, Widget::Scroll, Widget::EndScroll,
                                            Widget::EndRow, Widget::EndWindow, Widget::Text}));
}

// A window's content that fails half-way: the error goes on to the caller, the groups it left
// open are closed with the layout report, and the pass stays usable.
TEST_F(GuiApi, FailingWindowContentLeavesThePassBalanced) {
    bool caught = false;
    // The try block sits inside the pass body, so the exception is caught before it reaches pass()
    // and EndGui still runs.
    pass([&] {
        try {
            gui::FloatingWindow(0, {0, 0, 100, 100}, [](int) {
                gui::BeginRow();
                throw std::runtime_error("draw failed");
            }, "");
        } catch (const std::runtime_error&) {
            caught = true;
        }
        gui::Text("after", gui::Style{});
    });
    EXPECT_TRUE(caught);
    EXPECT_EQ(kinds(), (std::vector<Widget>{Widget::Window, Widget::Row, Widget::EndRow, Widget::EndWindow, Widget::Text}));
    EXPECT_EQ(engineErrors(), std::vector<std::string>{gui::kLayoutStateReport});
    engineErrors().clear();
    // A balanced pass straight after the failing one must report nothing, which shows that no open
    // group was carried over.
    pass([] { gui::BeginRow(); gui::EndRow(); });
    EXPECT_TRUE(engineErrors().empty());
}

TEST_F(GuiApi, PressLandsOnTheNamedButtonInTheNextPassOnly) {
    auto draw = [&](std::vector<std::string>& pressed) {
        pass([&] {
            for (const char* caption : {"A", "B", "A"})
                if (gui::Button(caption, style)) pressed.push_back(caption);
        });
    };
    std::vector<std::string> pressed;
    draw(pressed);
    EXPECT_TRUE(pressed.empty());

    // Occurrences of a caption count from 0 in drawing order, so 1 names the second "A" of A, B,
    // A. The pressed list holds captions and cannot tell the two apart, hence the look at both
    // records below.
    backend.PressNextPass("A", 1);
    draw(pressed);
    EXPECT_EQ(pressed, std::vector<std::string>{"A"});
    auto buttons = backend.Find(Widget::Button, "A");
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_FALSE(buttons[0]->pressed);
    EXPECT_TRUE(buttons[1]->pressed);
    EXPECT_TRUE(backend.UnmatchedPresses().empty());

    pressed.clear();
    draw(pressed);  // the press was for one pass
    EXPECT_TRUE(pressed.empty());

    // Two presses wait for the same pass. The one without a matching button must not disturb the
    // other, and is listed as unmatched afterwards.
    backend.PressNextPass("B");
    backend.PressNextPass("missing");
    draw(pressed);
    EXPECT_EQ(pressed, std::vector<std::string>{"B"});
    EXPECT_EQ(backend.UnmatchedPresses(), std::vector<std::string>{"missing"});
}

TEST_F(GuiApi, DisabledButtonDoesNotReactAndSpendsThePress) {
    bool pressed = false;
    backend.PressNextPass("Go");
    pass([&] {
        gui::SetEnabled(false);
        // The |= evaluates its right side even when pressed is already true, so both buttons are
        // drawn whatever the first one returns.
        pressed |= gui::Button("Go", style);
        gui::SetEnabled(true);
        pressed |= gui::Button("Go", style);  // the second "Go" is occurrence 1: not the one named
    });
    EXPECT_FALSE(pressed);
    auto go = backend.Find(Widget::Button, "Go");
    ASSERT_EQ(go.size(), 2u);
    EXPECT_FALSE(go[0]->enabled);
    EXPECT_TRUE(go[1]->enabled);
    EXPECT_EQ(backend.UnmatchedPresses(), std::vector<std::string>{"Go"});

    // The flag is true again at the start of every pass.
    pass([] { gui::SetEnabled(false); });
    pass([&] { EXPECT_TRUE(gui::IsEnabled()); });
}

TEST_F(GuiApi, ScrollPositionIsClampedToTheContent) {
    gui::Style line;
    line.textSize = 20;  // 23.4 px a line, 4 px between lines
    const float lineH = 20 * gui::HeadlessMetrics::kLineHeight;
    // Returns what EndScroll gives back, since the limit depends on the height of the lines drawn
    // between begin and end.
    auto scrolled = [&](int lines, float y) {
        eng::Vec2 out;
        pass([&] {
            gui::BeginScroll({0, y}, {.width = 300, .height = 100});
            for (int i = 0; i < lines; ++i) gui::Text("x", line);
            out = gui::EndScroll();
        });
        return out.y;
    };
    // Ten lines have nine gaps between them: 10 * 23.4 + 9 * 4 = 270. With a view of 100 the
    // furthest position is 170, which both oversized requests must reach.
    const float content10 = 10 * lineH + 9 * gui::HeadlessMetrics::kSpacing;
    struct Case {
        int lines;
        float y, expected;
    };
    for (const Case& c : std::vector<Case>{{10, 0, 0},
                                           {10, -500, 0},
                                           {10, 50, 50},
                                           {10, FLT_MAX, content10 - 100},
                                           {10, 1e9f, content10 - 100},
                                           {2, FLT_MAX, 0},  // content shorter than the view
                                           {0, 30, 0}})
        EXPECT_FLOAT_EQ(scrolled(c.lines, c.y), c.expected) << c.lines << " lines at " << c.y;

    // The content is shown shifted by the position; the view keeps its place.
    scrolled(10, 50);
    // The loop's last case drew no lines, so the ten-line pass is run again to have texts to look
    // at. Its first line starts at 0 and is shown at -50.
    auto texts = backend.Find(Widget::Text);
    EXPECT_FLOAT_EQ(texts[0]->rect.y, -50);
    EXPECT_FLOAT_EQ(backend.Find(Widget::Scroll)[0]->rect.height, 100);
}

TEST_F(GuiApi, ButtonSizeGrowsToItsCaptionAndMinimumButAnExactSizeWins) {
    // With text size 34 a line is 39.78 high, and 47.78 with the extra 8. That is below the
    // minimums of 60 and 56, so those win, while the exact height of 20 holds although the caption
    // needs more.
    const float s = 34, cw = gui::HeadlessMetrics::kCharWidth * s;
    const float pad = 2 * gui::HeadlessMetrics::kPadX, lineH = gui::HeadlessMetrics::kLineHeight * s;
    gui::Style st;
    st.textSize = s;
    struct Case {
        const char* caption;
        gui::Size size;
        float w, h;
    };
    const std::vector<Case> cases{
        {"Clear", {.minWidth = 60, .minHeight = 60}, 5 * cw + pad, std::max(60.0f, lineH + 8)},
        {"Up", {.minWidth = 60, .minHeight = 60}, std::max(60.0f, 2 * cw + pad), std::max(60.0f, lineH + 8)},
        {"Connect", {.width = 140, .minHeight = 56}, 140, std::max(56.0f, lineH + 8)},
        {"Go", {.minWidth = 300, .height = 20}, 300, 20},
    };
    for (const Case& c : cases) {
        pass([&] { gui::Button(c.caption, st, c.size); });
        const auto& r = backend.LastPass().at(0);
        EXPECT_FLOAT_EQ(r.rect.width, c.w) << c.caption;
        EXPECT_FLOAT_EQ(r.rect.height, c.h) << c.caption;
    }
}

TEST_F(GuiApi, RowsPlaceSideBySideAndGapsAddSpace) {
    pass([&] {
        // The region's origin (10, 20) is where the expected positions start. A gap follows the
        // direction of its group: 5 moves "a" right to x = 15, and 7, after the row has ended,
        // moves "c" down. Neither gap brings a spacing of its own.
        gui::BeginRegion({10, 20, 500, 300});
        gui::BeginRow();
        gui::Gap(5);
        gui::Button("a", style, {.width = 40, .height = 30});
        gui::Button("b", style, {.width = 50, .height = 10});
        gui::EndRow();
        gui::Gap(7);
        gui::Button("c", style, {.width = 10, .height = 10});
        gui::EndRegion();
    });
    auto a = backend.Find(Widget::Button, "a")[0]->rect, b = backend.Find(Widget::Button, "b")[0]->rect,
         c = backend.Find(Widget::Button, "c")[0]->rect;
    const float sp = gui::HeadlessMetrics::kSpacing;
    EXPECT_EQ(a, (eng::Rect{15, 20, 40, 30}));
    EXPECT_EQ(b, (eng::Rect{15 + 40 + sp, 20, 50, 10}));
    EXPECT_EQ(c, (eng::Rect{10, 20 + 30 + 7 + sp, 10, 10}));  // below the row's tallest control
}

// The body never goes through pass(), so the backend has not begun a pass when these calls are
// made.
TEST_F(GuiApi, CallsOutsideAPassDoNothing) {
    bool contentRan = false;
    const eng::Rect r{1, 2, 3, 4};
    EXPECT_EQ(gui::FloatingWindow(0, r, [&](int) { contentRan = true; }, ""), r);
    EXPECT_FALSE(contentRan);
    EXPECT_FALSE(gui::Button("x", style));
    gui::BeginScroll({0, 42}, {.height = 10});
    // Callers store the returned value as their new position, so a zero here would throw the view
    // back to its start.
    EXPECT_EQ(gui::EndScroll(), (eng::Vec2{0, 42}));  // the caller keeps its position
    // Inside a pass an end without a begin writes the layout report; here it must stay silent.
    gui::EndRow();
    EXPECT_TRUE(engineErrors().empty());
    EXPECT_FALSE(gui::InPass());
}

}  // namespace

// Frames whose pass draws what the last presented frame drew are not presented; a changed pass
// is, and so are the frame that had input and the one after it.
TEST_F(GuiApi, OnlyChangedFramesAndFramesWithInputArePresented) {
    // One frame: optional input first, then the pass, then Present, which decides whether the
    // frame is shown. The result is read after Present for that reason.
    const auto frame = [this](const std::string& text, bool input = false) {
        if (input) eng::input::FeedMouseMove(10, 10);
        pass([&] {
            gui::Text(text, style);
            (void)gui::Button("Up", style);
        });
        backend.Present();
        return backend.LastPassPresented();
    };
    EXPECT_TRUE(frame("a")) << "the first frame";
    EXPECT_FALSE(frame("a"));
    EXPECT_FALSE(frame("a"));
    EXPECT_TRUE(frame("b")) << "changed text";
    EXPECT_FALSE(frame("b"));
    // The text is the same as in the frame before, so the mouse move alone is what gets this frame
    // presented.
    EXPECT_TRUE(frame("b", true)) << "input";
    EXPECT_TRUE(frame("b")) << "the frame after input";
    EXPECT_FALSE(frame("b"));
    // A press by code changes the record (pressed) in its pass and again in the next.
    backend.PressNextPass("Up");
    EXPECT_TRUE(frame("b"));
    EXPECT_TRUE(frame("b"));
    EXPECT_FALSE(frame("b"));
    // Of the eleven frames, those presented are the first, the changed text, the input frame and
    // its follower, and the press and its follower. The other five repeat what was already shown.
    EXPECT_EQ(backend.PresentedCount(), 6);
    EXPECT_EQ(backend.SkippedCount(), 5);
}
