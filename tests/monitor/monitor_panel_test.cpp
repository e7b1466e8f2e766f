// The link monitor's view on the headless backend: the status strip (state in colour, heartbeat,
// ping average, toggles and actions), the monitor window's figures for a run of events on a clock
// set by hand, the graph's recorded series, and the console's own pass left as it is.
// Also the graph's fitted axes in the GUI layer.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Monitor/MonitorPanel.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/clock.hpp"
#include "tests/support/headless_console.hpp"
#include "tests/support/test_support.hpp"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/gui.hpp"
#include "Engine/gui/headless.hpp"

using namespace std::chrono_literals;

namespace {

namespace gui = eng::gui;
namespace fs = std::filesystem;
using Base::Debuger;
using gui::Widget;
using Monitor::HeartbeatOutcome;
using Monitor::LinkMonitor;
using Monitor::LinkState;
using Monitor::MonitorPanel;

// Coarse colour classes, so that a shade can be adjusted without touching the tests as long as it
// still reads as the same colour.
enum class Hue { Grey, Yellow, Green, Red, Other };

// The bands leave gaps on purpose for shades in between. Yellow needs green above 0.8 and red
// needs it below 0.5, so an orange such as (1, 0.6, 0.1) passes neither and ends as Other, which
// the test for the unresponsive link relies on.
Hue hueOf(eng::Color c) {
    // Three nearly equal channels count as grey only below 0.8, so that white text is not taken
    // for it.
    if (std::fabs(c.r - c.g) < 0.05f && std::fabs(c.g - c.b) < 0.05f && c.r < 0.8f) return Hue::Grey;
    if (c.r > 0.9f && c.g > 0.8f && c.b < 0.2f) return Hue::Yellow;
    if (c.g > 0.8f && c.r < 0.5f && c.b < 0.5f) return Hue::Green;
    if (c.r > 0.9f && c.g < 0.5f && c.b < 0.5f) return Hue::Red;
    return Hue::Other;
}

// A record's visible fields, for comparing passes record by record.
std::string describe(const gui::Record& r) {
    // The stream prints floats with six significant digits, so smaller differences do not show.
    // The background and the text colour's alpha are not included either; records that differ just
    // there describe the same.
    std::ostringstream os;
    os << gui::WidgetName(r.kind) << " '" << r.text << "' rect=" << r.rect.x << "," << r.rect.y << "," << r.rect.width
       << "," << r.rect.height << " scroll=" << r.scroll.x << "," << r.scroll.y << " content=" << r.content.x << ","
       << r.content.y << " enabled=" << r.enabled << " pressed=" << r.pressed << " size=" << r.style.textSize
       << " colour=" << r.style.textColor.r << "," << r.style.textColor.g << "," << r.style.textColor.b;
    return os.str();
}

// Runs a console and the panel without a real window: a test feeds the shared monitor, draws a
// frame and reads what the backend recorded in its last pass. Nothing recorded in the monitor can
// be seen in those records until another frame has run.
class MonitorPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        LinkMonitor::Get().Reset();
        console = gc::test::StartHeadlessConsole(loop, backend);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // console without checking it again.
        ASSERT_TRUE(eng::IsAlive(console));
    }
    void TearDown() override {
        gc::test::StopHeadlessConsole();
        LinkMonitor::Get().Reset();
    }
    // Leaves the panel drawn at least once, so a test may read the strip straight after this call.
    // The monitor window stays closed unless asked for.
    void install(bool open = false) {
        MonitorPanel::Install(open);
        frame();  // starts the component
        frame();
    }
    void frame() { loop.RunFrame(); }
    // Queues the press, draws the pass that should take it and fails if no button had that
    // caption. Where a test looks at how the press changed the strip's own buttons, it draws one
    // frame more. The assertion leaves just this helper, not the calling test.
    void press(const char* caption) {
        backend.PressNextPass(caption);
        frame();
        ASSERT_TRUE(backend.UnmatchedPresses().empty()) << caption;
    }

    // The records of the last pass from the window whose Window record matches, to its end.
    template <class Pred>
    std::vector<const gui::Record*> window(Pred matches) const {
        // The pointers refer to records of the last pass, so they have to be fetched again after
        // each frame.
        std::vector<const gui::Record*> out;
        const auto& pass = backend.LastPass();
        for (size_t i = 0; i < pass.size(); ++i) {
            // Only the first window that matches is collected; with no match the result is empty,
            // which is how the tests recognise a closed window.
            if (pass[i].kind != Widget::Window || !matches(pass[i])) continue;
            for (size_t j = i; j < pass.size(); ++j) {
                out.push_back(&pass[j]);
                // The end record is included, and the first one found ends the window, so windows
                // are taken to follow each other without nesting.
                if (pass[j].kind == Widget::EndWindow) break;
            }
            break;
        }
        return out;
    }
    // The strip is recognised by its top edge, as drawn at the panel's constant, not by a caption.
    std::vector<const gui::Record*> strip() const {
        return window([](const gui::Record& r) { return r.rect.y == MonitorPanel::kStripTop; });
    }
    std::vector<const gui::Record*> monitor() const {
        return window([](const gui::Record& r) { return r.text == "Link monitor"; });
    }
    // Texts in drawing order: the link state, the last heartbeat, the ping average. Tests use
    // these positions, so index 0 is the state and index 2 the average.
    std::vector<std::string> stripTexts() const {
        std::vector<std::string> out;
        for (const auto* r : strip())
            if (r->kind == Widget::TextAt) out.push_back(r->text);
        return out;
    }
    // Null when the strip has no such button. Like the other records, the result is good until the
    // next frame.
    const gui::Record* stripButton(const std::string& caption) const {
        for (const auto* r : strip())
            if (r->kind == Widget::Button && r->text == caption) return r;
        return nullptr;
    }
    // The window's lines from top to bottom. Tests address them by index: 4 the outcomes, 5 the
    // health, 9 the ping figures, 12 the outage totals and from 13 on the listed outages, with the
    // graph's caption last.
    std::vector<std::string> monitorTexts() const {
        std::vector<std::string> out;
        for (const auto* r : monitor())
            if (r->kind == Widget::Text) out.push_back(r->text);
        return out;
    }

    // Members are built in this order and destroyed in reverse, so the clock set by hand is there
    // before the loop and the backend and outlives them and the console pointer.
    eng::clock::ScopedTestClock clock{gc::test::Noon()};
    eng::FrameLoop loop;
    gui::HeadlessBackend backend;
    std::shared_ptr<Debuger> console;
};

}  // namespace

// The cases are one story on one monitor, with no reset between them, so their order matters: the
// drop, for example, follows a connected state. A state recorded without an attempt number shows
// its name alone.
TEST_F(MonitorPanelTest, StripShowsEachLinkStateInItsColour) {
    install();
    auto& m = LinkMonitor::Get();
    struct Case {
        // The first case feeds nothing, to see what a monitor without events shows.
        std::function<void()> feed;
        std::string text;
        Hue hue;
    };
    const std::vector<Case> cases{
        {[] {}, "idle", Hue::Grey},
        {[&] { m.RecordState(LinkState::Connecting, 1); }, "connecting (attempt 1)", Hue::Yellow},
        {[&] { m.RecordState(LinkState::Connected); }, "connected", Hue::Green},
        {[&] { m.RecordDrop("lost link", LinkState::Reconnecting); }, "reconnecting", Hue::Yellow},
        {[&] { m.RecordState(LinkState::Reconnecting, 3); }, "reconnecting (attempt 3)", Hue::Yellow},
        {[&] { m.RecordState(LinkState::GaveUp, 0, "no more attempts"); }, "gave up", Hue::Red},
        {[&] { m.RecordState(LinkState::Closed); }, "closed", Hue::Red},
        {[&] { m.RecordState(LinkState::Idle); }, "idle", Hue::Grey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        c.feed();
        frame();
        const auto records = strip();
        ASSERT_FALSE(records.empty());
        // The state is the first positioned text on the strip; the loop stops there so that the
        // heartbeat and ping texts are not taken for it.
        const gui::Record* state = nullptr;
        for (const auto* r : records)
            if (r->kind == Widget::TextAt) {
                state = r;
                break;
            }
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->text, c.text);
        EXPECT_EQ(hueOf(state->style.textColor), c.hue);
    }
}

TEST_F(MonitorPanelTest, StripShowsTheLastHeartbeatAndThePingAverage) {
    install();
    auto& m = LinkMonitor::Get();
    // Before any round trip both figures are a dash rather than 0 ms, which would read as a very
    // fast link.
    EXPECT_EQ(stripTexts(), (std::vector<std::string>{"idle", "hb -", "ping avg -"}));

    m.RecordHeartbeat(HeartbeatOutcome::Answered, 1, 1.234);
    m.RecordPing(false, -1, "Ping: timeout");  // lost: no round trip, no average yet
    frame();
    EXPECT_EQ(stripTexts(), (std::vector<std::string>{"idle", "hb 1.23 ms", "ping avg -"}));

    // 25.06 is shown as 25.1 because values from 10 up get one decimal. The average is (12 + 13) /
    // 2 = 12.5, so the lost probe recorded earlier must not be counted as a sample.
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 2, 25.06);
    m.RecordHeartbeat(HeartbeatOutcome::TimedOut, 3);  // the last round trip stays
    m.RecordPing(true, 12, "Ping: ok");
    m.RecordPing(true, 13, "Ping: ok");
    frame();
    EXPECT_EQ(stripTexts(), (std::vector<std::string>{"idle", "hb 25.1 ms", "ping avg 12.5 ms"}));
}

// The number of decimals shrinks as the value grows: three below 1, two below 10, one below 100,
// none above. 9.996 shows that the rounded value decides, since two decimals would give "10.00"
// and not "10.0". A value that is not a number becomes a dash.
TEST_F(MonitorPanelTest, PingFiguresShowThePrecisionThatFitsThem) {
    struct Case {
        double ms;
        const char* text;
    };
    const Case cases[] = {{0.034, "0.034 ms"}, {0.25, "0.250 ms"}, {0.0004, "0.000 ms"}, {1.27, "1.27 ms"},
                          {9.996, "10.0 ms"},  {48.1, "48.1 ms"},  {123.4, "123 ms"},     {1234.6, "1235 ms"},
                          {std::numeric_limits<double>::quiet_NaN(), "-"}};
    for (const auto& c : cases) EXPECT_EQ(MonitorPanel::FormatRoundTrip(c.ms), c.text) << c.ms;

    install(true);
    // Both probes report 1 ms in whole milliseconds, but 34 and 52 microseconds as the finer
    // figure, and the finer one must win: mean 43, deviation 9 and jitter 18 microseconds. With
    // the whole milliseconds the average would read 1.00 ms.
    LinkMonitor::Get().RecordPing(true, 1, "Ping: system ok", 34);
    LinkMonitor::Get().RecordPing(true, 1, "Ping: system ok", 52);
    frame();
    EXPECT_EQ(stripTexts()[2], "ping avg 0.043 ms");
    const auto texts = monitorTexts();
    ASSERT_GE(texts.size(), 10u);
    EXPECT_EQ(texts[9], "min 0.034 ms   mean 0.043 ms   max 0.052 ms   mdev 0.009 ms   jitter 0.018 ms");
}

TEST_F(MonitorPanelTest, ConnectedLinkWithoutEchoesShowsInOrangeWithTheSecondsSinceTheLastEcho) {
    install();  // the monitor window closed: the strip alone has to count the seconds
    auto& m = LinkMonitor::Get();
    m.RecordState(LinkState::Connected);
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 2, 0.2);  // 12:00:00
    // These two time-outs fall at 12:00:05 and 12:00:10, one short of the three in a row that
    // change the health.
    for (int id = 3; id <= 4; ++id) {
        clock.Advance(5s);
        m.RecordHeartbeat(HeartbeatOutcome::TimedOut, id);
    }
    frame();
    EXPECT_EQ(stripTexts()[0], "connected") << "two time-outs in a row are not yet unresponsive";
    clock.Advance(5s);
    m.RecordHeartbeat(HeartbeatOutcome::TimedOut, 5);  // 12:00:15
    frame();
    // Looks the record up anew on each call because every frame replaces the pass. The cast gives
    // both return statements the same type, which a lambda without a stated return type requires.
    const auto stateRecord = [&] {
        for (const auto* r : strip())
            if (r->kind == Widget::TextAt) return r;
        return static_cast<const gui::Record*>(nullptr);
    };
    ASSERT_NE(stateRecord(), nullptr);
    EXPECT_EQ(stateRecord()->text, "connected, no echo 15 s");
    EXPECT_EQ(stateRecord()->style.textColor, MonitorPanel::UnresponsiveColor());
    EXPECT_EQ(hueOf(stateRecord()->style.textColor), Hue::Other) << "orange: neither the connected green nor yellow or red";

    // With no new event the seconds go on counting.
    clock.Advance(2500ms);
    frame();
    EXPECT_EQ(stateRecord()->text, "connected, no echo 17 s");
    // The window shows its figures in the very pass that took the press, so no further frame is
    // needed before reading them.
    press("Monitor");
    EXPECT_EQ(monitorTexts()[5], "health unresponsive   no echo 17 s   3 timed out in a row");

    // A single answer clears the whole condition: the strip goes back to the plain state in green
    // and the window's health line loses its details.
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 6, 0.2);
    frame();
    EXPECT_EQ(stateRecord()->text, "connected");
    EXPECT_EQ(hueOf(stateRecord()->style.textColor), Hue::Green);
    EXPECT_EQ(monitorTexts()[5], "health ok");
}

// One run of events that gives each line of the window a value that can be checked by hand, with
// the clock moved between events so that outages, the last minute and the graph's span all differ
// from the totals.
TEST_F(MonitorPanelTest, MonitorWindowShowsHandComputedFigures) {
    install(true);
    auto& m = LinkMonitor::Get();
    m.RecordState(LinkState::Connecting, 1);
    m.RecordState(LinkState::Connected);
    // Each new sample moves the smoothed value an eighth of the way toward itself: 200, 225,
    // 246.9, 266.0 for these four, then on to 434.7 with the late ones, which count as round trips
    // too.
    for (double ms : {200, 400, 400, 400}) m.RecordHeartbeat(HeartbeatOutcome::Answered, 1, ms);
    for (double ms : {500, 500, 700, 900}) m.RecordHeartbeat(HeartbeatOutcome::Late, 1, ms);
    m.RecordHeartbeat(HeartbeatOutcome::TimedOut, 9);
    m.RecordHeartbeat(HeartbeatOutcome::Stale, 3);
    // TCP's view stays that of the last heartbeat that read one; an unstamped one only counts.
    m.RecordHeartbeatStamps(true, TcpInfoSample{0.5, 0.25, 0.3, 2, 1, 3}, 3.5);
    m.RecordHeartbeatStamps(false, std::nullopt, std::nullopt);
    m.RecordPing(true, 10, "Ping: ok");
    m.RecordPing(false, -1, "Ping: timeout");
    clock.Advance(10s);  // 12:00:10
    // The address and its port both appear as [ip] in the window, so what can be seen on screen is
    // redacted as well.
    m.RecordDrop("read failed from 10.1.2.3:7000", LinkState::Reconnecting);
    clock.Advance(2500ms);
    m.RecordState(LinkState::Connected);
    clock.Advance(7500ms);  // 12:00:20
    // A closed link counts as an outage like any other. It lasts until the connection at 12:00:30,
    // which makes 10 s.
    m.RecordDrop("closed by the gateway", LinkState::Closed);
    clock.Advance(10s);  // 12:00:30
    m.RecordState(LinkState::Connecting, 1);
    m.RecordState(LinkState::Connected);
    m.RecordPing(true, 14, "Ping: ok");
    m.RecordPing(true, 12, "Ping: ok");
    clock.Advance(10s);  // 12:00:40
    // An empty cause is shown as "no cause given", so the line never has a blank in its middle.
    m.RecordDrop("", LinkState::Reconnecting);
    // The heartbeats are now 64 s old. That is past 60 s, so the graph's caption has to speak of
    // 120 s. The probes left in the last minute are the two answered ones: 0 of 2 lost there, 1 of
    // 4 since the start.
    clock.Advance(24s);  // 12:01:04: the first two probes have left the last minute
    frame();

    // Heartbeats 200 400 400 400 500 500 700 900: mean 500, deviations -300 -100 -100 -100 0 0
    // 200 400, so mdev sqrt(320000 / 8) = 200; smoothed 200 -> ... -> 434.72; nearest ranks of
    // the sorted eight: p50 the 4th (400), p95 and p99 the 8th (900).
    // Pings 10 14 12: mean 12, mdev sqrt(8 / 3) = 1.63, jitter (4 + 2) / 2 = 3.
    // Downtime: 2.5 s, 10 s (closed, then a new request connected), and 24 s still down.
    EXPECT_EQ(monitorTexts(),
              (std::vector<std::string>{
                  "Heartbeat",
                  "count 8   last 900.0 ms   smoothed 434.7 ms",
                  "min 200.0 ms   mean 500.0 ms   max 900.0 ms   mdev 200.0 ms",
                  "p50 400.0 ms   p95 900.0 ms   p99 900.0 ms   (last 100)",
                  "timed out 1   late 4   stale 1",
                  "health ok",
                  "TCP rtt 0.50 ms   rttvar 0.25 ms   min rtt 0.30 ms",
                  "retransmits 2   lost 1   unacked 3   server time 3.50 ms   unstamped 1",
                  "Ping",
                  "min 10.0 ms   mean 12.0 ms   max 14.0 ms   mdev 1.63 ms   jitter 3.00 ms",
                  "loss 0.0 % last 60 s (0 of 2 lost)   25.0 % since start (1 of 4 lost)",
                  "Outages",
                  "drops 3   reconnects 2   downtime 36.5 s   longest 24.0 s",
                  "12:00:40   no cause given   down 24.0 s",
                  "12:00:20   closed by the gateway   reconnected after 10.0 s",
                  "12:00:10   read failed from [ip]   reconnected after 2.5 s",
                  "Round trips, last 120 s (marks: timed-out heartbeats, lost pings)",
              }));

    // Only the most recent drops are listed; the totals count them all.
    for (int i = 0; i < 7; ++i) {
        m.RecordState(LinkState::Connected);
        m.RecordDrop("drop " + std::to_string(i), LinkState::Reconnecting);
    }
    frame();
    const auto texts = monitorTexts();
    // Thirteen lines come before the list and the graph's caption comes after it, which makes the
    // 14.
    ASSERT_EQ(texts.size(), 14 + MonitorPanel::kShownOutages);
    EXPECT_EQ(texts[12], "drops 10   reconnects 9   downtime 36.5 s   longest 24.0 s");
    EXPECT_EQ(texts[13], "12:01:04   drop 6   down 0.0 s");
    // The newest outage is first, so three lines below drop 6 stands drop 3.
    EXPECT_EQ(texts[16], "12:01:04   drop 3   reconnected after 0.0 s");

    // With no new event, the open outage's time still moves on.
    clock.Advance(2s);
    frame();
    // The open outage adds its 2 s to the total, 36.5 + 2 = 38.5, while the longest remains the
    // earlier one of 24 s.
    EXPECT_EQ(monitorTexts()[12], "drops 10   reconnects 9   downtime 38.5 s   longest 24.0 s");
    EXPECT_EQ(monitorTexts()[13], "12:01:04   drop 6   down 2.0 s");
}

// A first request that failed: no drop is listed, but the downtime runs from that request.
TEST_F(MonitorPanelTest, ALinkThatNeverConnectedShowsItsDowntimeFromTheFirstRequest) {
    install(true);
    auto& m = LinkMonitor::Get();
    m.RecordConnectRequest();  // 12:00:00
    m.RecordState(LinkState::Connecting, 1);
    // Giving up does not end the downtime: 4 s of trying and 8 s after it make the 12 s shown. It
    // counts as the longest too, although the number of drops stays 0.
    clock.Advance(4s);
    m.RecordState(LinkState::GaveUp, 0, "no attempts left");
    clock.Advance(8s);
    frame();
    auto texts = monitorTexts();
    // The 13 lines before the list, the one for the first request and the graph's caption.
    ASSERT_EQ(texts.size(), 15u);
    EXPECT_EQ(texts[12], "drops 0   reconnects 0   downtime 12.0 s   longest 12.0 s");
    EXPECT_EQ(texts[13], "12:00:00   first connect request   never connected, down 12.0 s");
    // A second request must not start the count again. The time still runs from 12:00:00, so the
    // connection one second later closes it at 4 + 8 + 1 = 13 s.
    m.RecordConnectRequest();
    m.RecordState(LinkState::Connecting, 1);
    clock.Advance(1s);
    m.RecordState(LinkState::Connected);
    // The link is up during these 30 s, so neither the total nor the line for the first request
    // may grow.
    clock.Advance(30s);
    frame();
    texts = monitorTexts();
    EXPECT_EQ(texts[12], "drops 0   reconnects 0   downtime 13.0 s   longest 13.0 s");
    EXPECT_EQ(texts[13], "12:00:00   first connect request   connected after 13.0 s");
}

// A gateway that echoes twice adds its count to the outcomes; one that never does leaves the
// line as it was.
TEST_F(MonitorPanelTest, DuplicateEchoesJoinTheOutcomesLineOnceThereIsOne) {
    install(true);
    auto& m = LinkMonitor::Get();
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 1, 20);
    m.RecordHeartbeat(HeartbeatOutcome::Stale, 7);
    frame();
    // With no duplicate so far the line ends after the stale count, without a "duplicate 0".
    EXPECT_EQ(monitorTexts()[4], "timed out 0   late 0   stale 1");
    m.RecordHeartbeat(HeartbeatOutcome::Duplicate, 1);
    m.RecordHeartbeat(HeartbeatOutcome::Duplicate, 1);
    frame();
    EXPECT_EQ(monitorTexts()[4], "timed out 0   late 0   stale 1   duplicate 2");
}

// Figures that need a round trip show a dash and plain counts show 0. The loss is 0.0 % with no
// probes at all, so the share of 0 out of 0 has to be handled apart from the division.
TEST_F(MonitorPanelTest, EmptyMonitorShowsDashesAndZeroes) {
    install(true);
    EXPECT_EQ(monitorTexts(), (std::vector<std::string>{
                                  "Heartbeat",
                                  "count 0   last -   smoothed -",
                                  "min -   mean -   max -   mdev -",
                                  "p50 -   p95 -   p99 -   (last 100)",
                                  "timed out 0   late 0   stale 0",
                                  "health ok",
                                  "TCP rtt -   rttvar -   min rtt -",
                                  "retransmits -   lost -   unacked -   server time -   unstamped 0",
                                  "Ping",
                                  "min -   mean -   max -   mdev -   jitter -",
                                  "loss 0.0 % last 60 s (0 of 0 lost)   0.0 % since start (0 of 0 lost)",
                                  "Outages",
                                  "drops 0   reconnects 0   downtime 0.0 s   longest 0.0 s",
                                  "Round trips, last 30 s (marks: timed-out heartbeats, lost pings)",
                              }));
    const auto graphs = backend.Find(Widget::Graph);
    ASSERT_EQ(graphs.size(), 1u);
    // Both series are there even without points, and the axes fall back to the shortest time span
    // and a height of 0 to 1.
    ASSERT_EQ(graphs[0]->series.size(), 2u);
    EXPECT_TRUE(graphs[0]->series[0].points.empty());
    EXPECT_EQ(graphs[0]->range, (gui::GraphRange{-30, 0, 0, 1}));
}

// The last frame is drawn 130 s after the start, so an event at second t lies at x = t - 130: the
// heartbeat at 30 s is at -100, the lost probe at 60 s is at -70. Timed-out heartbeats and lost
// pings have no height and go into the marks, as a time alone.
TEST_F(MonitorPanelTest, GraphPlotsBothRoundTripsOnOneTimeAxisWithLostProbesMarked) {
    install(true);
    auto& m = LinkMonitor::Get();
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 1, 5);  // 130 s old at the end: off the axis
    m.RecordPing(false, -1, "Ping: timeout");             // likewise
    clock.Advance(30s);
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 2, 20);
    clock.Advance(10s);
    m.RecordHeartbeat(HeartbeatOutcome::TimedOut, 3);
    m.RecordHeartbeat(HeartbeatOutcome::Stale, 2);  // no point, no mark
    clock.Advance(10s);
    m.RecordPing(true, 30, "Ping: ok");
    clock.Advance(5s);
    m.RecordHeartbeat(HeartbeatOutcome::Late, 4, 450);
    clock.Advance(5s);
    m.RecordPing(false, -1, "Ping: timeout");
    clock.Advance(70s);
    frame();

    const auto graphs = backend.Find(Widget::Graph);
    ASSERT_EQ(graphs.size(), 1u);
    const gui::Record& g = *graphs[0];
    // x: seconds before now over the last two minutes; y fitted to the highest point (450 -> 500).
    EXPECT_EQ(g.range, (gui::GraphRange{-120, 0, 0, 500}));
    ASSERT_EQ(g.series.size(), 2u);
    EXPECT_EQ(g.series[0].name, "heartbeat");
    // The late heartbeat is plotted like an answered one; it is also the highest point and so sets
    // the top of the axis.
    EXPECT_EQ(g.series[0].points, (std::vector<eng::Vec2>{{-100, 20}, {-75, 450}}));
    EXPECT_EQ(g.series[0].marks, (std::vector<float>{-90}));
    EXPECT_EQ(g.series[1].name, "ping");
    EXPECT_EQ(g.series[1].points, (std::vector<eng::Vec2>{{-80, 30}}));
    EXPECT_EQ(g.series[1].marks, (std::vector<float>{-70}));
    // With both lines on the same axes, the colour is what tells them apart.
    EXPECT_FALSE(g.series[0].color == g.series[1].color);
    // Inside the monitor window, across its content.
    const auto win = monitor();
    ASSERT_FALSE(win.empty());
    // The graph may not stick out of the window on either side and has to fill more than 80 % of
    // its width.
    EXPECT_GE(g.rect.x, win[0]->rect.x);
    EXPECT_LE(g.rect.x + g.rect.width, win[0]->rect.x + win[0]->rect.width);
    EXPECT_GT(g.rect.width, win[0]->rect.width * 0.8f);
}

// The ages lie on and just past each limit: 30 s still fits the 30 s axis, 31 s needs 60, 61 s
// needs 120. A lost ping widens the axis just as a plotted point does, since its mark must fit as
// well.
TEST_F(MonitorPanelTest, GraphTimeAxisIsTheShortestSpanHoldingTheOldestPoint) {
    install(true);
    struct Case {
        int ageSeconds;
        bool lost;
        float xMin;
    };
    // 130 s is off the graph altogether.
    for (const Case& c : {Case{0, false, -30}, Case{30, false, -30}, Case{31, true, -60}, Case{60, false, -60},
                          Case{61, true, -120}, Case{120, false, -120}, Case{130, false, -30}}) {
        SCOPED_TRACE(c.ageSeconds);
        // Leaves the event of this case as the oldest one; otherwise those of earlier cases would
        // decide the span.
        LinkMonitor::Get().Reset();
        if (c.lost) LinkMonitor::Get().RecordPing(false, -1, "Ping: timeout");
        else LinkMonitor::Get().RecordHeartbeat(HeartbeatOutcome::Answered, 1, 3);
        clock.Advance(std::chrono::seconds(c.ageSeconds));
        frame();
        const auto graphs = backend.Find(Widget::Graph);
        ASSERT_EQ(graphs.size(), 1u);
        EXPECT_EQ(graphs[0]->range.xMin, c.xMin);
        // The caption has to name the same span as the axis, so a change to one without the other
        // fails here.
        EXPECT_EQ(monitorTexts().back(),
                  "Round trips, last " + std::to_string(static_cast<int>(-c.xMin)) +
                      " s (marks: timed-out heartbeats, lost pings)");
    }
}

// The top of a fitted y axis is the highest value rounded up to 1, 2 or 5 times a power of ten:
// 0.3 gives 0.5, 1.2 gives 2, 450 gives 500, 901 gives 1000. A value already on a step stays. The
// bottom is 0, or the lowest value as it is when that is negative. Bounds the caller gives are
// kept even if points lie outside them.
TEST(GraphAxes, FittedRangesAreRoundAndGivenOnesAreKept) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<eng::Vec2> points;
        gui::GraphAxes axes;
        float xMin, xMax, yMin, yMax;
    };
    const std::vector<Case> cases{
        {"no points", {}, {}, 0, 1, 0, 1},
        {"below one", {{0, 0.3f}}, {}, 0, 1, 0, 0.5f},
        {"exactly a step", {{0, 1}, {0.5f, 0.2f}}, {}, 0, 1, 0, 1},
        {"just above a step", {{0, 1.2f}}, {}, 0, 1, 0, 2},
        {"hundreds", {{0, 450}, {0, 120}}, {}, 0, 1, 0, 500},
        {"top of a decade", {{0, 901}}, {}, 0, 1, 0, 1000},
        {"two thousand", {{0, 2000}}, {}, 0, 1, 0, 2000},
        {"negative values", {{0, -3}, {0, 4}}, {}, 0, 1, -3, 5},
        {"not finite ignored", {{0, nan}, {0, std::numeric_limits<float>::infinity()}, {0, 3}}, {}, 0, 1, 0, 5},
        {"given y kept", {{0, 900}}, {.xMin = -120, .xMax = 0, .yMin = 0, .yMax = 50}, -120, 0, 0, 50},
        {"empty x widened", {}, {.xMin = 5, .xMax = 5}, 5, 6, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const gui::GraphSeries series[] = {{"a", {}, c.points, {}}};
        const gui::GraphAxes got = gui::FitGraphAxes(series, c.axes);
        // Comparing the four bounds as one list prints all of them when a case fails.
        EXPECT_EQ((std::vector<float>{got.xMin, got.xMax, got.yMin, got.yMax}),
                  (std::vector<float>{c.xMin, c.xMax, c.yMin, c.yMax}));
    }
}

TEST_F(MonitorPanelTest, TogglesOpenAndCloseTheMonitorAndTheFilterPanel) {
    install();
    EXPECT_TRUE(monitor().empty()) << "closed by default";
    ASSERT_NE(stripButton("Monitor"), nullptr);
    // The alpha of the background tells whether a toggle looks pressed: 0 when its window is
    // closed, above 0 when it is open.
    EXPECT_EQ(stripButton("Monitor")->style.background.a, 0) << "an open toggle looks pressed, a closed one does not";

    press("Monitor");
    frame();
    EXPECT_FALSE(monitor().empty());
    EXPECT_GT(stripButton("Monitor")->style.background.a, 0);
    // This is the window's own button, not the strip's. Both have to change the same state, or the
    // toggle would still look pressed after the window has gone.
    press("Close");
    frame();
    EXPECT_TRUE(monitor().empty());
    EXPECT_EQ(stripButton("Monitor")->style.background.a, 0);
    // Two presses in a row must lead back to where they began.
    press("Monitor");
    press("Monitor");
    frame();
    EXPECT_TRUE(monitor().empty());

    press("Filters");
    frame();
    // The filter panel belongs to the console, so the strip's button has to switch the console's
    // own field, and the look of the button follows it.
    EXPECT_TRUE(console->showConsoleFilters);
    EXPECT_GT(stripButton("Filters")->style.background.a, 0);
    press("Filters");
    frame();
    EXPECT_FALSE(console->showConsoleFilters);
    EXPECT_EQ(stripButton("Filters")->style.background.a, 0);

    // Installing again keeps the one panel and opens its window when asked to.
    const auto panel = MonitorPanel::Instance();
    MonitorPanel::Install(true);
    frame();
    EXPECT_EQ(MonitorPanel::Instance(), panel);
    EXPECT_FALSE(monitor().empty());
    // Counts the strips in one pass, since a second panel would draw another at the same place and
    // the helper, which takes the first match, would not notice.
    int strips = 0;
    for (const auto& r : backend.LastPass()) strips += r.kind == Widget::Window && r.rect.y == MonitorPanel::kStripTop;
    EXPECT_EQ(strips, 1);
}

TEST_F(MonitorPanelTest, ActionsReachTheConsoleAndTheExport) {
    Debuger::debugWorking.store(true);  // the actions report with console lines
    install();
    {
        // The queue is filled under its lock, and the block ends before the frame that moves the
        // lines into the console, so the lock is not held while that frame runs.
        std::lock_guard lock(Debuger::toLogQueueLock);
        Debuger::toLogQueue.emplace_back("[12:00:00.000] first from 10.0.0.7", Debuger::colorLog);
        Debuger::toLogQueue.emplace_back("[12:00:00.000] second", Debuger::colorWrn);
    }
    frame();
    // The copied text has one line per entry without a final line break, and the address in it is
    // hidden as in the export's redacted lines.
    press("Copy");
    EXPECT_EQ(gui::ClipboardText(), "[12:00:00.000] first from [ip]\n[12:00:00.000] second");

    const fs::path data = eng::app::PersistentDataPath();
    // Saved logs are files log<ticks>.txt; exports are folders export-<stamp> with their files.
    auto count = [&](const std::string& prefix, bool folders) {
        int n = 0;
        // With an error code the iterator does not throw when the folder cannot be opened, for
        // example because it does not exist yet; the loop then finds nothing and the count is 0.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data, ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(prefix, 0) != 0) continue;
            // An export counts only if its folder holds stats.json, so an empty folder does not
            // pass for one.
            n += folders ? fs::exists(e.path() / "stats.json") : e.is_regular_file() && name.ends_with(".txt");
        }
        return n;
    };
    // The folder may already hold files from earlier runs, so the checks compare with these counts
    // instead of expecting exactly one.
    const int logsBefore = count("log", false), exportsBefore = count("export-", true);
    press("Save");
    EXPECT_EQ(count("log", false), logsBefore + 1);
    press("Export");
    EXPECT_EQ(count("export-", true), exportsBefore + 1);
    // The export reports through the console's queue, so its line is looked for after one more
    // frame.
    frame();
    bool reported = false;
    for (const auto& line : Debuger::logList) reported |= line.msg.find("Export written>") != std::string::npos;
    EXPECT_TRUE(reported);
}

// Draws the console without the panel first and then with it, and compares the two passes record
// by record. The baseline has to be taken before the panel is installed.
TEST_F(MonitorPanelTest, ConsolePassIsTheSameWithThePanelAndTheStripStaysInTheBandAbove) {
    {
        std::lock_guard lock(Debuger::toLogQueueLock);
        Debuger::toLogQueue.emplace_back("[12:00:00.000] a line", Debuger::colorLog);
    }
    frame();
    frame();
    // The frame-rate text follows the real frame time; everything else is compared as drawn.
    auto consolePass = [this] {
        std::vector<std::string> out;
        for (const auto& r : backend.LastPass()) {
            if (r.kind == Widget::TextAt && r.text.rfind("FPS ", 0) == 0) continue;
            out.push_back(describe(r));
            if (r.kind == Widget::EndWindow) break;
        }
        return out;
    };
    const auto without = consolePass();
    const size_t recordsWithout = backend.LastPass().size();
    // Guards against two nearly empty passes that would be equal without saying anything about the
    // console.
    ASSERT_GT(without.size(), 10u);

    install(true);
    const auto with = consolePass();
    EXPECT_EQ(with, without);
    EXPECT_GT(backend.LastPass().size(), recordsWithout);

    // The strip comes after the console's window, in the band above it; the monitor after both.
    const auto s = strip();
    ASSERT_FALSE(s.empty());
    const eng::Rect band = s[0]->rect;
    EXPECT_GE(band.y, 0);
    // The strip has to end at or above the console's top edge, and that edge must still be at 60,
    // so the room is not made by pushing the console down.
    EXPECT_LE(band.y + band.height, console->windRect.y);
    EXPECT_EQ(console->windRect.y, 60);
    // Records lie one after the other in the pass, so comparing their addresses compares the
    // drawing order.
    EXPECT_LT(s[0], monitor()[0]);
    EXPECT_LT(&backend.LastPass()[0], s[0]);
}

TEST_F(MonitorPanelTest, PanelInstalledBeforeTheConsoleIsDrawnAfterIt) {
    // Turns off the fixture's console and empties the world, so that the panel can be the first
    // object in it, the reverse of the order in the other tests.
    Debuger::Enabled(false);
    eng::World::Get().Clear();
    MonitorPanel::Install(true);
    const auto first = MonitorPanel::Instance();
    Debuger::Enabled(true);  // the console's object now comes after the panel's
    console = Debuger::Instance();
    // Several frames, because the panel made first has to give way to a new one behind the
    // console, and the new one then has to start and draw.
    for (int i = 0; i < 4; ++i) frame();

    const auto panel = MonitorPanel::Instance();
    ASSERT_NE(panel, nullptr);
    // A different panel shows that it was made again to get behind the console; monitorOpen must
    // carry over, or the window asked for at the start would be lost.
    EXPECT_NE(panel, first);
    EXPECT_TRUE(panel->monitorOpen);
    std::vector<std::string> windows;
    for (const auto& r : backend.LastPass())
        if (r.kind == Widget::Window) windows.push_back(r.rect.y == MonitorPanel::kStripTop ? "strip" : r.text.empty() ? "console" : r.text);
    EXPECT_EQ(windows, (std::vector<std::string>{"console", "strip", "Link monitor"}));
    // The console and one panel: the object of the first panel must be gone, not just hidden.
    EXPECT_EQ(eng::World::Get().Count(), 2u);
}
