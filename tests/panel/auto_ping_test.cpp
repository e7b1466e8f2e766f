// The automatic ping loop's counters and the statistics label.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Monitor/MonitorJson.h"
#include "tests/panel/panel_fixture.hpp"
#include "tests/ping/stand_in.hpp"
#include "tests/support/test_support.hpp"

using namespace paneltest;

namespace {
std::string labelOf(Debuger& d) { return d.pingStatsText(); }
}  // namespace

TEST_F(ConsoleFixture, LabelTextAndLossFigures) {
    // The loss figure rests on completed probes, not sent ones: with one sent and none completed
    // it is 0.0%, since that probe may still be answered. With three completed and two received it
    // is (3 - 2) / 3 = 33.3%. The last row also shows that an address and its port in the status
    // come out as [ip].
    struct Case {
        int sent, completed, received;
        const char* status;
        const char* label;
    } cases[] = {
        {0, 0, 0, "Ping: idle", "Ping: idle\nsent:0 recv:0 loss:0.0%"},
        {1, 0, 0, "Ping: running", "Ping: running\nsent:1 recv:0 loss:0.0%"},
        {4, 4, 3, "Ping: system ok", "Ping: system ok\nsent:4 recv:3 loss:25.0%"},
        {3, 3, 2, "Ping: timeout", "Ping: timeout\nsent:3 recv:2 loss:33.3%"},
        {5, 4, 0, "Ping: exit 1 connect to 10.1.2.3:80 failed", "Ping: exit 1 connect to [ip] failed\nsent:5 recv:0 loss:100.0%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            // The block ends before the label is built and a frame is drawn, so this thread no
            // longer holds the lock when those calls run.
            std::lock_guard lock(inst->pingStatsLock);
            inst->pingSent = c.sent;
            inst->pingCompleted = c.completed;
            inst->pingReceived = c.received;
            inst->pingStatus = c.status;
        }
        EXPECT_EQ(labelOf(*inst), c.label);
        frame();
        auto labels = backend.Find(eng::gui::Widget::TextAt, c.label);
        // A fatal check, because labels[0] is dereferenced next. Exactly one match also rules out
        // the label being drawn twice in a frame.
        ASSERT_EQ(labels.size(), 1u) << "drawn in the window";
        const auto& r = *labels[0];
        EXPECT_EQ(r.style.textSize, 30);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(r.style.textColor, (eng::Color{0, 1, 1, 1}));
        EXPECT_EQ(r.style.align, eng::gui::Align::BottomRight);
    }
}

// The first probe starts at 0 ms and would answer near 600 ms; the loop is replaced near 100 ms,
// so the second probe answers near 700 ms. Both answers therefore arrive while the new loop owns
// the counters, and only one may be added.
TEST_F(ConsoleFixture, RestartResetsTheCountersAndTheOldProbeIsNotCounted) {
    gc::test::TempDir dir;
    // A ping program that answers after 600 ms: the first loop's probe is still under way when
    // the loop is replaced.
    const auto slow = gc::test::WriteScript(dir.Path(), "slowping", "sleep 0.6; echo 'time=5 ms'");
    configure([&](Debuger::Config& c) { c.pingCommands = {Debuger::PingCommand(slow, "")}; });
    inst->startAutoPing("127.0.0.1");
    // The predicate never holds, so this just keeps frames running for 100 ms; the result is
    // ignored on purpose.
    frames([] { return false; }, 100ms);
    inst->startAutoPing("127.0.0.1");
    {
        std::lock_guard lock(inst->pingStatsLock);
        // Read straight after the restart with no frame in between, so the first probe must
        // already be counted when startAutoPing returns.
        EXPECT_EQ(inst->pingSent, 1) << "counters restarted and the new loop sent its first probe";
        EXPECT_EQ(inst->pingCompleted, 0);
        EXPECT_EQ(inst->pingStatus, "Ping: running");
    }
    ASSERT_TRUE(frames([&] {
        std::lock_guard lock(inst->pingStatsLock);
        return inst->pingCompleted >= 1;
    }));
    // Both probes have returned by now; only the new loop's counts.
    frames([] { return false; }, 200ms);
    std::lock_guard lock(inst->pingStatsLock);
    // The next probe is due 1500 ms after the restart, well after this point, so a count of 2
    // could only come from the replaced loop's probe.
    EXPECT_EQ(inst->pingCompleted, 1);
    EXPECT_EQ(inst->pingReceived, 1);
    // One 5 ms answer gives a total of 5; counting the old probe as well would give 10.
    EXPECT_EQ(inst->pingTotalMs, 5);
    EXPECT_EQ(inst->pingMaxMs, 5);
}

TEST_F(ConsoleFixture, StopKeepsTheCountsUnderTheStopStatus) {
    gc::test::TempDir dir;
    const auto quick = gc::test::WriteScript(dir.Path(), "quickping", "echo 'time=2 ms'");
    configure([&](Debuger::Config& c) { c.pingCommands = {Debuger::PingCommand(quick, "")}; });
    inst->startAutoPing("127.0.0.1");
    // Two completed probes show that the loop repeats, so the stop below interrupts a loop that
    // would otherwise go on.
    ASSERT_TRUE(frames([&] {
        std::lock_guard lock(inst->pingStatsLock);
        return inst->pingCompleted >= 2;
    }));
    inst->stopAutoPing("Ping: connect failed");
    int sent = 0, received = 0;
    {
        // Copied after the stop, as these are the figures the label must still show once the wait
        // is over.
        std::lock_guard lock(inst->pingStatsLock);
        sent = inst->pingSent;
        received = inst->pingReceived;
    }
    // Longer than the 1500 ms between probe starts, so a probe left scheduled by the stop would go
    // out in this time and raise the sent count.
    frames([] { return false; }, 1700ms);
    const std::string label = labelOf(*inst);
    // The status is the label's first line; the counters follow the line break.
    EXPECT_EQ(label.substr(0, label.find('\n')), "Ping: connect failed");
    EXPECT_NE(label.find("sent:" + std::to_string(sent) + " recv:" + std::to_string(received)), std::string::npos)
        << label << " (no probe after the stop)";
}

// Probes start 1500 ms apart, from start to start; a probe that fails lasts its 2500 ms time-out,
// and the next one starts right after it. Three probes: two gaps. 100 ms early for the timers,
// 900 ms late for a loaded machine (a ping program started each time), so that doubling or
// halving the period or the time-out fails.
TEST_F(ConsoleFixture, ProbesAreSpacedFromStartToStart) {
    gc::test::TempDir dir;
    const auto quick = gc::test::WriteScript(dir.Path(), "quickping", "echo 'time=1 ms'");
    configure([&](Debuger::Config& c) { c.pingCommands = {Debuger::PingCommand(quick, "")}; });
    struct Case {
        const char* name;
        std::string host;
        std::chrono::milliseconds gap;
    };
    // An empty host is refused by both methods at once: the probe waits out its time-out.
    for (const Case& c : {Case{"answered", "127.0.0.1", 1500ms}, Case{"failed", "", 2500ms}}) {
        SCOPED_TRACE(c.name);
        // Taken just before the loop starts, so the first probe's start is time zero and the third
        // one's is two gaps later.
        const auto start = std::chrono::steady_clock::now();
        inst->startAutoPing(c.host);
        ASSERT_TRUE(frames([&] {
            std::lock_guard lock(inst->pingStatsLock);
            // The sent count rises when a probe starts, so the wait ends at the third start, not
            // at its answer. The 15 s limit leaves room for the slower case, which needs about 5
            // s.
            return inst->pingSent >= 3;
        }, 15s));
        const auto took = std::chrono::steady_clock::now() - start;
        inst->stopAutoPing("Ping: stopped");
        // The answered case must take from 2900 ms up to 3900 ms, the failed case from 4900 ms up
        // to 5900 ms.
        EXPECT_GE(took, 2 * c.gap - 100ms);
        EXPECT_LT(took, 2 * c.gap + 900ms);
        std::lock_guard lock(inst->pingStatsLock);
        // The third probe has only just started when the loop is stopped, so no more than the
        // first two answers can be relied on.
        if (c.host.empty()) EXPECT_EQ(inst->pingReceived, 0);
        else EXPECT_GE(inst->pingReceived, 2);
    }
}

TEST_F(ConsoleFixture, RoundTripsToTheMicrosecondReachTheLabelTheMonitorAndTheStats) {
    gc::test::TempDir dir;
    // The first probe answers as iputils does on loopback, the others as over a LAN.
    const auto counter = (dir.Path() / "probes").string();
    // Each probe is a new process, so the script keeps its run count in a file: the first run
    // reads 0 and prints 0.034, later runs print 1.27.
    const auto program = gc::test::WriteScript(
        dir.Path(), "ping",
        "n=$(cat '" + counter + "' 2>/dev/null || echo 0); echo $((n + 1)) > '" + counter + "'\n"
        "if [ \"$n\" = 0 ]; then t=0.034; else t=1.27; fi\n"
        "echo \"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=$t ms\"");
    configure([&](Debuger::Config& c) { c.pingCommands = {Debuger::PingCommand(program, "")}; });
    auto& monitor = Monitor::LinkMonitor::Get();
    // The monitor is shared by the whole process, so pings recorded earlier would spoil the exact
    // counts below.
    monitor.Reset();
    inst->startAutoPing("127.0.0.1");
    ASSERT_TRUE(frames([&] {
        std::lock_guard lock(inst->pingStatsLock);
        return inst->pingCompleted >= 2;
    }));
    // Stopping here keeps the third probe, due 1500 ms after the second, out of the figures, which
    // all assume exactly two.
    inst->stopAutoPing("Ping: stopped");

    {
        std::lock_guard lock(inst->pingStatsLock);
        // Whole milliseconds are rounded up: 0.034 counts as 1 and 1.27 as 2.
        EXPECT_EQ(inst->pingTotalMs, 1 + 2) << "the whole milliseconds stay as they were";
        EXPECT_EQ(inst->pingMaxMs, 2);
    }
    // (34 + 1270) / 2 = 652 microseconds.
    EXPECT_EQ(inst->pingRoundTripText(), "rtt avg:0.652ms max:1.27ms");
    const auto s = monitor.Snapshot();
    EXPECT_EQ(s.ping.count, 2);
    EXPECT_DOUBLE_EQ(s.ping.min, 0.034);
    EXPECT_DOUBLE_EQ(s.ping.max, 1.27);

    const auto stats = nlohmann::json::parse(Monitor::BuildStatsJson());
    EXPECT_EQ(stats["pingAvgUs"], 652);
    EXPECT_EQ(stats["pingMaxUs"], 1270);
    EXPECT_EQ(stats["pingTotalMs"], 3);
    EXPECT_EQ(stats["monitor"]["ping"]["mean"], 0.652);
    EXPECT_EQ(stats["monitor"]["ping"]["min"], 0.034);

    std::vector<std::string> events;
    // The timeline can hold events of other kinds, so only pings are picked, in their recorded
    // order.
    for (const auto& e : monitor.Timeline())
        if (e.kind == Monitor::LinkEvent::Kind::Ping) {
            auto j = Monitor::EventJson(e, false);
            events.push_back(j["ms"].dump() + " " + j["us"].dump());
        }
    EXPECT_EQ(events, (std::vector<std::string>{"1 34", "2 1270"}));
    monitor.Reset();
}

namespace {
// An echo that answers on its first poll in 3.25 ms.
class AnsweringEcho : public eng::host::PingEcho {
public:
    bool IsDone() override { return true; }
    // The 3.25 ms of TimeUs rounded up, the same rule the ping program's times follow.
    int Time() const override { return 4; }
    int64_t TimeUs() const override { return 3250; }
};

// The fixture's services with that echo; each StartPing is counted (main thread).
class EchoHost : public OnlineServices {
public:
    std::unique_ptr<eng::host::PingEcho> StartPing(const std::string&) override {
        ++echoes;
        return std::make_unique<AnsweringEcho>();
    }
    int echoes = 0;
};
}  // namespace

// The configured method reaches the automatic ping loop and the endpoint list alike, and every
// recorded ping names the method that gave it: in the event, the statistics and the label.
TEST_F(ConsoleFixture, TheConfiguredMethodPingsAndEachPingNamesItsMethod) {
    gc::test::TempDir dir;
    const auto log = (dir.Path() / "ran").string();
    const auto answers = gc::test::WriteScript(dir.Path(), "answers", "echo run >> '" + log + "'\necho 'time=2 ms'");
    const auto fails = gc::test::WriteScript(dir.Path(), "fails", "echo run >> '" + log + "'\nexit 1");
    // In the second row the program runs and exits with 1, after which the engine's echo answers.
    // The ping is then named after the engine, the method that answered, not after the configured
    // Auto.
    struct Case {
        Debuger::PingMethod method;
        std::string program;
        bool programRuns;
        const char* from;  // the method the pings name
        const char* status;
        const char* column;  // the endpoint list's round trip
    } cases[] = {
        {Debuger::PingMethod::Auto, answers, true, "system", "Ping: system ok", "2.00 ms"},
        {Debuger::PingMethod::Auto, fails, true, "engine", "Ping: orvel ok", "3.25 ms"},
        {Debuger::PingMethod::System, answers, true, "system", "Ping: system ok", "2.00 ms"},
        {Debuger::PingMethod::Engine, answers, false, "engine", "Ping: orvel ok", "3.25 ms"},
    };
    auto& monitor = Monitor::LinkMonitor::Get();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Base::PingMethodName(c.method)) + " " + c.from);
        // The scripts append to this file, so lines from an earlier row would make the Engine row
        // look as if it had run the program.
        std::filesystem::remove(log);
        monitor.Reset();
        // A new host for each row starts the echo count at zero.
        auto host = std::make_shared<EchoHost>();
        configure([&](Debuger::Config& config) {
            config.pingMethod = c.method;
            config.pingCommands = {Debuger::PingCommand(c.program, "")};
            config.host = host;
            config.connectOptions = {Debuger::ConnectOption("SEA", "127.0.0.1", 50000, 40372)};
        });
        inst->startAutoPing("127.0.0.1");
        ASSERT_TRUE(frames([&] {
            std::lock_guard lock(inst->pingStatsLock);
            return inst->pingCompleted >= 2;
        }));
        inst->stopAutoPing("Ping: stopped");
        {
            std::lock_guard lock(inst->pingStatsLock);
            // Also holds in the row whose program fails: the fallback's answer makes the ping a
            // received one, and the failed first try is not counted as a loss.
            EXPECT_EQ(inst->pingReceived, inst->pingCompleted);
        }
        const auto s = monitor.Snapshot();
        const auto& mine = s.PingFiguresOf(*Base::ParsePingMethod(c.from));
        const auto& other = s.PingFiguresOf(*Base::ParsePingMethod(c.from) == Base::PingMethod::System
                                                ? Base::PingMethod::Engine
                                                : Base::PingMethod::System);
        // The answering method's figures must equal the totals, and the other method's must stay
        // at zero, so no ping is booked under both.
        EXPECT_EQ(mine.completed, s.pingsCompleted);
        EXPECT_EQ(mine.received, s.pingsReceived);
        EXPECT_EQ(mine.histogram.count, s.pingHistogram.count);
        EXPECT_EQ(other.completed, 0);
        int pings = 0;
        for (const auto& e : monitor.Timeline())
            if (e.kind == Monitor::LinkEvent::Kind::Ping) {
                const auto j = Monitor::EventJson(e, false);
                EXPECT_EQ(j["method"], c.from);
                EXPECT_EQ(j["status"], c.status);
                ++pings;
            }
        EXPECT_EQ(pings, s.pingsCompleted);
        const auto stats = nlohmann::json::parse(Monitor::BuildStatsJson());
        // The top-level name is the configured method, so it can be Auto, while the figures under
        // "methods" are keyed by the one that answered.
        EXPECT_EQ(stats["pingMethod"], Base::PingMethodName(c.method));
        EXPECT_EQ(stats["monitor"]["ping"]["methods"][c.from]["received"], s.pingsReceived);

        // The endpoint list's own probe, by the same method.
        inst->endpointProbe = {};
        press("SEA");
        // Not fatal, so the press that folds the list still runs and the next row's press opens it
        // again.
        EXPECT_TRUE(frames([&] { return !backend.Find(eng::gui::Widget::Text, c.column).empty(); }))
            << "the list shows " << c.column;
        press("SEA");  // folds the list
        EXPECT_EQ(!gc::test::ReadFile(log).empty(), c.programRuns);
        // Converted to std::string so that the text is compared and not two pointers. When the
        // program answers under Auto, the echo must not be started at all.
        EXPECT_EQ(host->echoes > 0, std::string(c.from) == "engine");
    }
    monitor.Reset();
}
