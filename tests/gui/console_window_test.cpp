// The console window on the headless backend, pass by pass through the frame loop: the pass
// steps, the exception and log views, "Clear", "Up" and "Down", the drain with its cap and the
// scroll to the end, the view's height, the styles, and the collapsed form.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/log.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/gui.hpp"
#include "Engine/gui/headless.hpp"
#include "Engine/runtime/executor.hpp"
#include "tests/support/headless_console.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace gui = eng::gui;
using Base::Debuger;
using gui::Widget;

class ConsoleWindow : public ::testing::Test {
protected:
    void SetUp() override {
        inst = gc::test::StartHeadlessConsole(loop, backend);  // the component started, its first pass run
        ASSERT_TRUE(eng::IsAlive(inst));
    }
    void TearDown() override { gc::test::StopHeadlessConsole(); }
    static void queue(int n, const std::string& prefix = "line ") {
        std::lock_guard lock(Debuger::toLogQueueLock);
        for (int i = 0; i < n; ++i) Debuger::toLogQueue.emplace_back(prefix + std::to_string(i), Debuger::colorLog);
    }
    static void fillList(int n) {
        for (int i = 0; i < n; ++i) Debuger::logList.emplace_back(Debuger::colorWrn, "old " + std::to_string(i));
    }
    void frame() { loop.RunFrame(); }
    void press(const char* caption) {
        backend.PressNextPass(caption);
        frame();
        ASSERT_TRUE(backend.UnmatchedPresses().empty()) << caption;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> t;
        for (const auto* r : backend.Find(Widget::Text)) t.push_back(r->text);
        return t;
    }
    const gui::Record& endScroll() const { return *backend.Find(Widget::EndScroll).at(0); }
    float scrollEnd() const {
        const auto& r = endScroll();
        return std::max(0.0f, r.content.y - r.rect.height);
    }

    eng::FrameLoop loop;
    gui::HeadlessBackend backend;
    std::shared_ptr<Debuger> inst;
};

TEST_F(ConsoleWindow, PassDrawsTheWindowInItsOrder) {
    queue(2);
    frame();
    std::vector<Widget> kinds;
    for (const auto& r : backend.LastPass()) kinds.push_back(r.kind);
    // The server panel (a row: selection, "Connect") sits between the "Clear" row and the view;
    // after the area come the ping statistics, the round trips, the connect status and the frame rate.
    EXPECT_EQ(kinds, (std::vector<Widget>{Widget::Window, Widget::Region, Widget::Row, Widget::Gap, Widget::Button,
                                          Widget::Gap, Widget::EndRow, Widget::Gap, Widget::Row, Widget::Button,
                                          Widget::Button, Widget::EndRow, Widget::Gap, Widget::Scroll, Widget::Text,
                                          Widget::Text, Widget::EndScroll, Widget::Gap, Widget::Row, Widget::Gap, Widget::Button,
                                          Widget::Button, Widget::EndRow, Widget::EndRegion, Widget::TextAt,
                                          Widget::TextAt, Widget::TextAt, Widget::TextAt, Widget::DragStrip,
                                          Widget::EndWindow}));
    const auto& pass = backend.LastPass();
    // Window at windRect (99% of the screen's width, its height down to the screen's bottom), the
    // area inset by the margin, the drag strip across the top.
    EXPECT_EQ(pass[0].rect, (eng::Rect{10, 60, 1280 * 0.99f, 800 - 60}));
    EXPECT_EQ(pass[0].text, "");
    EXPECT_EQ(pass[1].rect, (eng::Rect{20, 70, 1280 * 0.99f - 20, 800 - 60 - 20}));
    EXPECT_EQ(backend.Find(Widget::DragStrip)[0]->rect, (eng::Rect{10, 60, 10000, 28}));
    std::vector<std::string> captions;
    for (const auto* b : backend.Find(Widget::Button)) captions.push_back(b->text);
    EXPECT_EQ(captions, (std::vector<std::string>{"Clear", "SEA", "Connect", "Up", "Down"}));
    // The view ends above the ping label; "Up" and "Down" keep their place 98 pixels above the
    // window's bottom.
    EXPECT_FLOAT_EQ(pass[19].rect.width, 50);  // the gap before "Up"
    EXPECT_NEAR(pass[20].rect.y, pass[0].rect.y + pass[0].rect.height - 98, 0.01f);
    EXPECT_EQ(texts(), (std::vector<std::string>{"line 0", "line 1"}));
}

TEST_F(ConsoleWindow, ExceptionViewComesFirstAndClearEmptiesOneViewAtATime) {
    fillList(3);
    Debuger::exceptionStr = "NullReferenceException: at sea-gateway.example.com:50000\nstack line";
    frame();
    ASSERT_EQ(texts(), std::vector<std::string>{"NullReferenceException: at [host]\nstack line"});
    const auto& style = backend.Find(Widget::Text)[0]->style;
    EXPECT_EQ(style.textSize, 18);
    EXPECT_TRUE(style.wrap);
    EXPECT_EQ(style.textColor, (eng::Color{1, 0, 0, 1}));
    // The stored text keeps the host; only the drawn one is redacted.
    EXPECT_NE(Debuger::exceptionStr->find("example.com"), std::string::npos);

    press("Clear");  // drops the exception text only
    EXPECT_FALSE(Debuger::exceptionStr.has_value());
    EXPECT_EQ(Debuger::logList.size(), 3u);
    frame();
    EXPECT_EQ(texts(), (std::vector<std::string>{"old 0", "old 1", "old 2"}));

    press("Clear");  // now the lines
    EXPECT_TRUE(Debuger::logList.empty());
    frame();
    EXPECT_TRUE(texts().empty());
}

// A failure that escapes a work item, on the pool or on the main thread, reaches the console
// through the engine log's hook and, with PopupException on, opens the exception view: the
// report and its stack line, then (after "Clear") the two red lines in the log view.
TEST_F(ConsoleWindow, AnEscapedFailureOpensTheExceptionView) {
    struct Case {
        const char* name;
        eng::Executor* where;
        const char* stack;
    } cases[] = {
        {"pool job", &eng::Pool(), "worker job"},
        {"main-thread item", &eng::MainQueue(), "main-thread work item"},
    };
    eng::enginelog::SetOutputEnabled(false);
    eng::enginelog::AddHandler(&Debuger::OnSystemLog);
    Debuger::PopupException.store(true);
    struct Restore {
        ~Restore() {
            Debuger::PopupException.store(false);
            eng::enginelog::RemoveHandler(&Debuger::OnSystemLog);
            eng::enginelog::SetOutputEnabled(true);
        }
    } restore;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gc::test::ClearConsoleLines();
        c.where->Post([] { throw std::runtime_error("job failed at 10.0.0.1:50000"); });
        ASSERT_TRUE(loop.RunUntil([] { return Debuger::exceptionStr.has_value(); }, std::chrono::seconds(5)))
            << "no exception report within 5 s";
        const std::string report = "std::runtime_error Exception: job failed at 10.0.0.1:50000";
        EXPECT_EQ(*Debuger::exceptionStr, report + "\n" + c.stack);
        frame();
        EXPECT_EQ(texts(), std::vector<std::string>{"std::runtime_error Exception: job failed at [ip]\n" +
                                                    std::string(c.stack)});
        press("Clear");
        frame();
        const auto lines = texts();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].substr(15), "std::runtime_error Exception: job failed at [ip]");
        EXPECT_EQ(lines[1].substr(15), c.stack);
        for (const auto& line : Debuger::logList) EXPECT_EQ(line.color, Debuger::colorErr);
    }
}

TEST_F(ConsoleWindow, EmptyExceptionTextShowsTheLogView) {
    fillList(1);
    Debuger::exceptionStr = "";
    frame();
    EXPECT_EQ(texts(), std::vector<std::string>{"old 0"});
}

TEST_F(ConsoleWindow, DrainAddsEveryQueuedLineButRemovesAtMostOnePerPass) {
    fillList(500);
    queue(10, "new ");
    frame();
    ASSERT_EQ(Debuger::logList.size(), 509u);
    EXPECT_EQ(Debuger::logList.front().msg, "old 1");
    EXPECT_EQ(Debuger::logList.back().msg, "new 9");
    {
        std::lock_guard lock(Debuger::toLogQueueLock);
        EXPECT_TRUE(Debuger::toLogQueue.empty());
    }
    for (size_t expected = 508; expected >= 500; --expected) {
        frame();
        EXPECT_EQ(Debuger::logList.size(), expected);
    }
    frame();
    EXPECT_EQ(Debuger::logList.size(), 500u);
    EXPECT_EQ(Debuger::logList.front().msg, "old 10");
}

// Lines arriving faster than one per pass (a peer that floods heartbeats logs a line for each):
// one removal per pass cannot keep up, so past twice the cap the oldest lines go at once; the
// newest stay, in order.
TEST_F(ConsoleWindow, ListStaysBoundedWhileLinesComeFasterThanOnePerPass) {
    ASSERT_EQ(Debuger::saveLogCout.load(), 500);
    constexpr int kPerPass = 40, kPasses = 100;
    for (int pass = 0; pass < kPasses; ++pass) {
        queue(kPerPass, "p" + std::to_string(pass) + " ");
        frame();
        ASSERT_LE(Debuger::logList.size(), 1000u) << "pass " << pass;
    }
    EXPECT_EQ(Debuger::logList.size(), 1000u);
    EXPECT_EQ(Debuger::logList.back().msg, "p99 39");
    EXPECT_EQ(Debuger::logList.front().msg, "p75 0") << "the 1000 newest lines, oldest first";
}

// Worker threads log while passes drain: every line arrives once, each thread's in its order.
TEST_F(ConsoleWindow, LinesLoggedDuringPassesAllArriveInOrder) {
    constexpr int kThreads = 4, kLines = 100;
    std::atomic<int> done{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
        loggers.emplace_back([t, &done] {
            for (int i = 0; i < kLines; ++i) Debuger::Err("t", t, "#", i);
            done.fetch_add(1);
        });
    for (int i = 0; i < 100000 && done.load() < kThreads; ++i) frame();
    for (auto& l : loggers) l.join();
    frame();
    ASSERT_EQ(Debuger::logList.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : Debuger::logList) {
        const auto at = line.msg.find("] t,");
        ASSERT_NE(at, std::string::npos) << line.msg;
        const int t = std::stoi(line.msg.substr(at + 4));
        const int i = std::stoi(line.msg.substr(line.msg.rfind(',') + 1));
        EXPECT_EQ(i, next[t]++) << line.msg;
    }
}

TEST_F(ConsoleWindow, LinesKeepTheirColourInAStyleOfTheirOwn) {
    gui::SharedTheme().label.align = gui::Align::BottomRight;  // not copied into a line's style
    {
        std::lock_guard lock(Debuger::toLogQueueLock);
        Debuger::toLogQueue.emplace_back("warned at 10.0.0.1", Debuger::colorWrn);
        Debuger::toLogQueue.emplace_back("failed", Debuger::colorErr);
    }
    frame();
    auto lines = backend.Find(Widget::Text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]->text, "warned at [ip]");
    EXPECT_EQ(Debuger::logList[0].msg, "warned at 10.0.0.1");
    gui::Style expected;
    expected.textSize = 38;
    expected.wrap = true;
    expected.textColor = Debuger::colorWrn;
    EXPECT_EQ(lines[0]->style, expected);
    expected.textColor = Debuger::colorErr;
    EXPECT_EQ(lines[1]->style, expected);
}

// The view runs from below the server panel (y 144 in the window) to 4 pixels above the ping
// label, whose two lines (35.1 pixels each in the headless metrics) end 88 pixels above the
// window's bottom; a window too low for it has no view (and keeps the position for later).
TEST_F(ConsoleWindow, ScrollViewHeightFollowsTheWindowAndEndsAboveThePingLabel) {
    struct Case {
        float windowHeight, viewHeight;
    };
    queue(30);
    frame();
    const float end = inst->scrollPos.y;
    ASSERT_GT(end, 0);
    for (const Case& c : std::vector<Case>{{740, 433.8f}, {427, 120.8f}, {306, 0}, {740, 433.8f}}) {
        inst->windRect = eng::Rect{10, 60, 900, c.windowHeight};
        frame();
        const auto views = backend.Find(Widget::Scroll);
        if (c.viewHeight == 0) {
            EXPECT_TRUE(views.empty()) << c.windowHeight;
            EXPECT_EQ(inst->scrollPos.y, end);
            continue;
        }
        ASSERT_EQ(views.size(), 1u) << c.windowHeight;
        EXPECT_NEAR(views[0]->rect.height, c.viewHeight, 0.01f) << c.windowHeight;
        EXPECT_FLOAT_EQ(views[0]->rect.width, 880) << c.windowHeight;
        const auto* label = backend.Find(Widget::TextAt).at(0);
        EXPECT_EQ(label->rect, (eng::Rect{10 + 900 - 638, 60 + c.windowHeight - 160, 620, 72})) << c.windowHeight;
    }
}

TEST_F(ConsoleWindow, NewLinesScrollToTheEndAndUpDownMoveWithinTheContent) {
    queue(100);
    frame();
    const float end = scrollEnd();
    ASSERT_GT(end, 0);
    EXPECT_FLOAT_EQ(inst->scrollPos.y, end);  // stored back, clamped

    const float H = inst->windRect.height;
    press("Up");
    EXPECT_FLOAT_EQ(inst->scrollPos.y, end - 0.7f * H);
    frame();
    EXPECT_FLOAT_EQ(inst->scrollPos.y, std::max(0.0f, end - 0.7f * H));
    for (int i = 0; i < 40 && inst->scrollPos.y > 0; ++i) press("Up");
    frame();
    EXPECT_EQ(inst->scrollPos.y, 0);  // the top holds
    press("Up");
    frame();
    EXPECT_EQ(inst->scrollPos.y, 0);

    press("Down");
    EXPECT_EQ(inst->scrollPos.y, FLT_MAX);
    frame();
    EXPECT_FLOAT_EQ(inst->scrollPos.y, end);

    // From the top, one new line brings the view to the new end.
    press("Up");
    for (int i = 0; i < 40 && inst->scrollPos.y > 0; ++i) press("Up");
    queue(1, "late ");
    frame();
    EXPECT_GT(scrollEnd(), end);
    EXPECT_FLOAT_EQ(inst->scrollPos.y, scrollEnd());
}

TEST_F(ConsoleWindow, EmptyViewStillAnswersEveryButton) {
    for (const char* caption : {"Clear", "Up", "Down", "Clear"}) {
        press(caption);
        frame();
        EXPECT_EQ(inst->scrollPos.y, 0) << caption;
        EXPECT_TRUE(texts().empty());
    }
}

TEST_F(ConsoleWindow, ButtonStylesAreMadeOnceFromTheSkinAndReappliedOnEveryRequest) {
    gui::ResetSharedTheme();
    inst->debugButtonStyle.reset();
    inst->debugConnectButtonStyle.reset();
    gui::SharedTheme().button.textColor = eng::Color{0, 1, 0, 1};
    gui::SharedTheme().button.wrap = true;
    auto button = inst->getDebugButtonStyle();
    auto connect = inst->getDebugConnectButtonStyle();
    EXPECT_EQ(button->textColor, (eng::Color{0, 1, 0, 1}));  // copied from the skin's button
    EXPECT_EQ(button->textSize, 34);
    EXPECT_EQ(button->align, gui::Align::Center);
    EXPECT_TRUE(button->wrap);
    EXPECT_EQ(connect->textSize, 30);
    EXPECT_FALSE(connect->wrap);

    button->exactHeight = 99;
    button->textSize = 5;
    connect->exactHeight = 99;
    EXPECT_EQ(inst->getDebugButtonStyle(), button);  // the same style, its settings applied again
    EXPECT_EQ(button->exactHeight, 0);
    EXPECT_EQ(button->textSize, 34);
    EXPECT_EQ(inst->getDebugConnectButtonStyle(), connect);
    EXPECT_EQ(connect->exactHeight, 0);
}

TEST_F(ConsoleWindow, PassSetsTheSkinFontSizesAndRestylesTheScrollBarOnce) {
    const gui::Theme& theme = gui::SharedTheme();
    EXPECT_EQ(theme.button.textSize, 34);
    EXPECT_EQ(theme.label.textSize, 30);
    EXPECT_EQ(theme.box.textSize, 30);
    EXPECT_EQ(theme.vScrollbar.exactWidth, 50);
    EXPECT_TRUE(theme.vScrollbar.fillWidth);
    EXPECT_EQ(theme.vScrollThumb.exactWidth, 50);
    EXPECT_EQ(theme.vScrollThumb.align, gui::Align::Center);
    EXPECT_TRUE(inst->newBarStyle);

    gui::ResetSharedTheme();
    frame();
    EXPECT_EQ(gui::SharedTheme().button.textSize, 34);        // every pass
    EXPECT_NE(gui::SharedTheme().vScrollbar.exactWidth, 50);  // once per component
}

TEST_F(ConsoleWindow, WindowKeepsTheRectangleTheCallReturns) {
    inst->windRect = eng::Rect{33, 44, 700, 500};
    frame();
    EXPECT_EQ(inst->windRect, (eng::Rect{33, 44, 700, 500}));
    EXPECT_EQ(backend.LastPass()[0].rect, (eng::Rect{33, 44, 700, 500}));
}

TEST_F(ConsoleWindow, CollapsedFormShowsOnlyOpenAndLeavesTheQueue) {
    inst->isOpen = false;
    queue(3);
    frame();
    ASSERT_EQ(backend.LastPass().size(), 1u);
    EXPECT_EQ(backend.LastPass()[0].text, "Open");
    EXPECT_TRUE(Debuger::logList.empty());

    press("Open");
    EXPECT_TRUE(inst->isOpen);
    EXPECT_EQ(inst->scrollPos.y, 2147483648.0f);
    frame();
    EXPECT_EQ(Debuger::logList.size(), 3u);
}

// The layout error reports of a broken pass reach the engine log, and the console's own hook
// drops them as noise instead of queuing them.
TEST_F(ConsoleWindow, GuiErrorReportsAreNotQueuedAsLines) {
    eng::enginelog::AddHandler(&Debuger::OnSystemLog);
    backend.BeginGui();
    gui::BeginRow();
    gui::BeginScroll({}, {.height = 10});
    backend.EndGui();
    eng::enginelog::Write(eng::LogType::Error, "an ordinary error");
    eng::enginelog::RemoveHandler(&Debuger::OnSystemLog);
    std::lock_guard lock(Debuger::toLogQueueLock);
    ASSERT_EQ(Debuger::toLogQueue.size(), 1u);
    EXPECT_NE(Debuger::toLogQueue.front().first.find("an ordinary error"), std::string::npos);
}

}  // namespace
