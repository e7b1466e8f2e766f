// The link monitor as JSON: times, one object per event (exact text), the statistics object and
// the statistics document.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Monitor/MonitorJson.h"
#include "Engine/core/clock.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;
using Monitor::HeartbeatOutcome;
using Monitor::LinkMonitor;
using Monitor::LinkState;
using Monitor::LogLevel;
using Monitor::PingMethod;

namespace {

// Midnight of the civil day in UTC plus the time of day, so the result depends on no local time
// zone. The microseconds default to zero, which gives the cases without a fraction their ".000".
eng::clock::SystemTime at(int y, unsigned mo, unsigned d, hours h, minutes mi, seconds s, microseconds us = 0us) {
    return sys_days{year{y} / month{mo} / day{d}} + h + mi + s + us;
}

// The monitor is one instance shared by the whole process, so each test starts and ends with a
// reset; without it, events of an earlier test would show up in the next timeline. The clock is a
// member, built before SetUp and destroyed after TearDown, so both resets run on the fixed time.
// It stands still until a test calls Advance, which is what makes exact timestamps possible.
class MonitorJson : public ::testing::Test {
protected:
    void SetUp() override { LinkMonitor::Get().Reset(); }
    void TearDown() override { LinkMonitor::Get().Reset(); }
    // 2026-12-23 04:05:06.789 UTC.
    eng::clock::ScopedTestClock clock{eng::clock::CivilTime{2026, 12, 23, 4, 5, 6, 789}};
};

}  // namespace

// The cases sit where a conversion is likely to slip: a fraction just under the next second, a
// leap day, a millisecond that needs leading zeroes, and a time before 1970, where cutting toward
// zero would give second 00 instead of 59. The year 2261 is the last full one that a signed 64-bit
// count of nanoseconds since 1970 can hold.
TEST(MonitorIsoTime, UtcWithMillisecondsCutNotRounded) {
    const struct {
        eng::clock::SystemTime time;
        const char* text;
    } cases[] = {
        {at(2026, 12, 23, 4h, 5min, 6s, 789000us), "2026-12-23T04:05:06.789Z"},
        {at(2026, 12, 23, 4h, 5min, 6s, 999999us), "2026-12-23T04:05:06.999Z"},  // not 07.000
        {at(2024, 2, 29, 23h, 59min, 59s), "2024-02-29T23:59:59.000Z"},
        {at(2000, 1, 1, 0h, 0min, 0s, 1000us), "2000-01-01T00:00:00.001Z"},
        {at(1970, 1, 1, 0h, 0min, 0s) - 1ms, "1969-12-31T23:59:59.999Z"},  // floors below the epoch
        {at(2261, 12, 31, 23h, 59min, 59s), "2261-12-31T23:59:59.000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(Monitor::IsoTime(c.time), c.text);
}

// The lines are compared as text, so key order, spacing and number format are all part of what is
// fixed here. Optional fields follow two patterns: state events leave out an attempt of 0 and an
// empty cause, and heartbeats leave out the round trip where there is none to report, while a ping
// keeps all its keys and writes null for a figure of -1.
TEST_F(MonitorJson, EveryKindOfEventAsOneExactLine) {
    auto& m = LinkMonitor::Get();
    const struct {
        // The recording is held back as a function so that the loop can reset the monitor first
        // and then produce just this case's event.
        std::function<void()> record;
        const char* line;
    } cases[] = {
        {[&] { m.RecordLogLine(LogLevel::Log, "[04:05:06.789] Debuger started"); },
         R"({"type":"log","time":"2026-12-23T04:05:06.789Z","level":"log","text":"[04:05:06.789] Debuger started"})"},
        {[&] { m.RecordLogLine(LogLevel::Warning, "[04:05:06.789] heartbeat latency:412.50ms id:3"); },
         R"({"type":"log","time":"2026-12-23T04:05:06.789Z","level":"warning","text":"[04:05:06.789] heartbeat latency:412.50ms id:3"})"},
        // Line breaks, quotes and tabs are escaped: one event is one line.
        {[&] { m.RecordLogLine(LogLevel::Error, "[04:05:06.789] boom \"x\"\r\n\tat y"); },
         R"({"type":"log","time":"2026-12-23T04:05:06.789Z","level":"error","text":"[04:05:06.789] boom \"x\"\r\n\tat y"})"},
        // Bytes that are not UTF-8 are replaced instead of failing the line.
        {[&] { m.RecordLogLine(LogLevel::Log, "bad \xff\xfe end"); },
         "{\"type\":\"log\",\"time\":\"2026-12-23T04:05:06.789Z\",\"level\":\"log\",\"text\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\"}"},
        {[&] { m.RecordState(LinkState::Connecting, 1); },
         R"({"type":"state","time":"2026-12-23T04:05:06.789Z","state":"connecting","attempt":1})"},
        {[&] { m.RecordState(LinkState::Connected); },
         R"({"type":"state","time":"2026-12-23T04:05:06.789Z","state":"connected"})"},
        {[&] { m.RecordDrop("peer closed the connection", LinkState::Reconnecting); },
         R"({"type":"state","time":"2026-12-23T04:05:06.789Z","state":"reconnecting","cause":"peer closed the connection"})"},
        {[&] { m.RecordState(LinkState::Reconnecting, 3, "tcp connect timeout"); },
         R"({"type":"state","time":"2026-12-23T04:05:06.789Z","state":"reconnecting","attempt":3,"cause":"tcp connect timeout"})"},
        {[&] { m.RecordState(LinkState::GaveUp, 0, "no attempts left"); },
         R"({"type":"state","time":"2026-12-23T04:05:06.789Z","state":"gave up","cause":"no attempts left"})"},
        {[&] { m.RecordState(LinkState::Closed); }, R"({"type":"state","time":"2026-12-23T04:05:06.789Z","state":"closed"})"},
        {[&] { m.RecordState(LinkState::Idle); }, R"({"type":"state","time":"2026-12-23T04:05:06.789Z","state":"idle"})"},
        // Round trips to the microsecond.
        {[&] { m.RecordHeartbeat(HeartbeatOutcome::Answered, 2, 12.34567); },
         R"({"type":"heartbeat","time":"2026-12-23T04:05:06.789Z","result":"answered","id":2,"ms":12.346})"},
        {[&] { m.RecordHeartbeat(HeartbeatOutcome::Late, 3, 512.5); },
         R"({"type":"heartbeat","time":"2026-12-23T04:05:06.789Z","result":"late","id":3,"ms":512.5})"},
        {[&] { m.RecordHeartbeat(HeartbeatOutcome::TimedOut, 4); },
         R"({"type":"heartbeat","time":"2026-12-23T04:05:06.789Z","result":"timed out","id":4})"},
        {[&] { m.RecordHeartbeat(HeartbeatOutcome::Stale, 4); },
         R"({"type":"heartbeat","time":"2026-12-23T04:05:06.789Z","result":"stale","id":4})"},
        {[&] { m.RecordHeartbeat(HeartbeatOutcome::Duplicate, 2, 12.3); },
         R"({"type":"heartbeat","time":"2026-12-23T04:05:06.789Z","result":"duplicate","id":2})"},
        {[&] { m.RecordPing(true, 23, "Ping: system ok", -1, PingMethod::System); },
         R"({"type":"ping","time":"2026-12-23T04:05:06.789Z","success":true,"ms":23,"us":null,"status":"Ping: system ok","method":"system"})"},
        // The whole milliseconds as the probe reports them, and the same round trip to the microsecond.
        {[&] { m.RecordPing(true, 1, "Ping: orvel ok", 34, PingMethod::Engine); },
         R"({"type":"ping","time":"2026-12-23T04:05:06.789Z","success":true,"ms":1,"us":34,"status":"Ping: orvel ok","method":"engine"})"},
        {[&] { m.RecordPing(false, -1, "Ping: timeout", -1, PingMethod::System); },
         R"({"type":"ping","time":"2026-12-23T04:05:06.789Z","success":false,"ms":null,"us":null,"status":"Ping: timeout","method":"system"})"},
        // A received probe without a round trip (a summary-only answer) has none either; one
        // recorded without a method has none.
        {[&] { m.RecordPing(true, -1, "Ping: system ok"); },
         R"({"type":"ping","time":"2026-12-23T04:05:06.789Z","success":true,"ms":null,"us":null,"status":"Ping: system ok","method":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Without this reset the timeline would still begin with the first case's event, and index
        // 0 would never reach the later ones.
        m.Reset();
        c.record();
        const auto timeline = m.Timeline();
        // Stops before the index below if a call recorded nothing, and also catches a call that
        // records more than one event.
        ASSERT_EQ(timeline.size(), 1u);
        // The flag asks for the redacted form. None of these texts holds an address, so they must
        // come through unchanged, including the bracketed clock times, whose digits and colons
        // could be mistaken for one.
        EXPECT_EQ(Monitor::EventJsonLine(timeline[0], true), c.line);
    }
}

// One address in each kind of event that carries free text here: a log line, a drop's cause and a
// ping status. The same event is written twice, with the flag off and on, so the test shows both
// that the monitor keeps the original text and that hiding happens when the line is written.
TEST_F(MonitorJson, TextsAreRedactedUnlessAsked) {
    auto& m = LinkMonitor::Get();
    m.RecordLogLine(LogLevel::Log, "[04:05:06.789] Connecting 192.0.2.10:50000");
    m.RecordDrop("Unable to resolve server address:gw.example.net:50000", LinkState::Reconnecting);
    m.RecordPing(false, -1, "Ping: 192.0.2.10 unreachable");
    const auto timeline = m.Timeline();
    ASSERT_EQ(timeline.size(), 3u);
    for (const auto& e : timeline) {
        const std::string raw = Monitor::EventJsonLine(e, false);
        const std::string shown = Monitor::EventJsonLine(e, true);
        SCOPED_TRACE(raw);
        // Either form will do because the second event names a host and the other two an IP
        // address. This guards the checks below, which would pass on a text that had lost its
        // address earlier.
        EXPECT_TRUE(raw.find("192.0.2.10") != std::string::npos || raw.find("gw.example.net") != std::string::npos);
        EXPECT_EQ(shown.find("192.0.2.10"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("gw.example.net"), std::string::npos) << shown;
        // The port has to go together with the address; the ping status has none, so there this
        // check holds by itself.
        EXPECT_EQ(shown.find("50000"), std::string::npos) << shown;
    }
}

// Builds one snapshot that gives nearly every key a value that can be worked out by hand, then
// compares the whole object, so that a missing or additional key fails as well as a wrong number.
TEST_F(MonitorJson, StatisticsObjectHasEveryFigureRoundedToTheMicrosecond) {
    auto& m = LinkMonitor::Get();
    m.RecordState(LinkState::Connecting, 1);
    m.RecordState(LinkState::Connected);
    // For 10, 20 and 30 the mean is 20 and the deviation sqrt(200 / 3) = 8.165. The smoothed value
    // moves one eighth of the way to each new sample: 10, 11.25, 13.594. Jitter is the mean step
    // between neighbours, 10. The median is the 2nd of 3 by nearest rank.
    for (double ms : {10.0, 20.0, 30.0}) m.RecordHeartbeat(HeartbeatOutcome::Answered, 1, ms);
    m.RecordHeartbeat(HeartbeatOutcome::TimedOut, 2);
    m.RecordHeartbeat(HeartbeatOutcome::Stale, 2);
    m.RecordHeartbeat(HeartbeatOutcome::Duplicate, 1);
    m.RecordHeartbeat(HeartbeatOutcome::Duplicate, 1);
    // Server time median over the stamped samples 0.5 and 1.25 (nearest rank: the 1st of 2);
    // TCP's view the last one read.
    m.RecordHeartbeatStamps(true, TcpInfoSample{0.1234564, 0.02, 0.015, 0, 0, 1}, 0.5);
    // A heartbeat without stamps raises the unstamped count and leaves TCP's figures and the
    // server time alone.
    m.RecordHeartbeatStamps(false, std::nullopt, std::nullopt);
    // Each figure is rounded to three decimals: 0.0421 becomes 0.042, 0.0106 becomes 0.011 and
    // 0.0126 becomes 0.013.
    m.RecordHeartbeatStamps(true, TcpInfoSample{0.0421, 0.0106, 0.0126, 3, 1, 0}, 1.25);
    // By method: the program answered once, the echo once and failed once; a ping recorded
    // without a method counts in the totals only.
    m.RecordPing(true, 5, "Ping: system ok", -1, PingMethod::System);
    m.RecordPing(false, -1, "Ping: orvel timeout", -1, PingMethod::Engine);
    m.RecordPing(true, 7, "Ping: orvel ok", -1, PingMethod::Engine);
    // This probe makes the totals 4 completed and 2 received, 50 % lost, while the two methods add
    // up to 3 completed. The round trips 5 and 7 give mean 6, deviation 1 and smoothed 5 + 2 / 8 =
    // 5.25.
    m.RecordPing(false, -1, "Ping: timeout");
    // One outage that ended 2.5 s later, one still open for 1 s when the snapshot is taken.
    m.RecordDrop("peer closed the connection", LinkState::Reconnecting);
    clock.Advance(2500ms);
    m.RecordState(LinkState::Connected);
    // The second outage starts 2.5 s after the first, hence its 04:05:09.289. It is still open, so
    // its reconnectSeconds is null, yet its one second so far counts in the total: 2.5 + 1 = 3.5.
    m.RecordDrop("Unable to resolve server address:gw.example.net:50000", LinkState::Reconnecting);
    clock.Advance(1s);

    const auto expected = nlohmann::ordered_json::parse(R"({
      "state": "reconnecting",
      "health": "ok",
      "heartbeat": {"count": 3, "last": 30.0, "min": 10.0, "mean": 20.0, "max": 30.0, "mdev": 8.165,
                    "smoothed": 13.594, "jitter": 10.0, "p50": 20.0, "p95": 30.0, "p99": 30.0,
                    "timedOut": 1, "late": 0, "stale": 1, "duplicate": 2, "timedOutInARow": 0, "unstamped": 1, "serverMs": 0.5},
      "tcp": {"rttMs": 0.042, "rttVarMs": 0.011, "minRttMs": 0.013, "retransmits": 3, "lost": 1, "unacked": 0},
      "ping": {"count": 2, "last": 7.0, "min": 5.0, "mean": 6.0, "max": 7.0, "mdev": 1.0, "smoothed": 5.25,
               "jitter": 2.0, "p50": 5.0, "p95": 7.0, "p99": 7.0, "completed": 4, "received": 2,
               "lossPercent": 50.0, "lossLastMinutePercent": 50.0, "lastMinuteCount": 4,
               "methods": {"system": {"completed": 1, "received": 1}, "engine": {"completed": 2, "received": 1}}},
      "outages": {"count": 2, "reconnects": 1, "totalDowntimeSeconds": 3.5, "longestDowntimeSeconds": 2.5,
                  "startupDowntimeSeconds": 0.0,
                  "list": [{"time": "2026-12-23T04:05:06.789Z", "cause": "peer closed the connection", "reconnectSeconds": 2.5},
                           {"time": "2026-12-23T04:05:09.289Z", "cause": "Unable to resolve server address:gw.example.net:50000",
                            "reconnectSeconds": null}]},
      "connect": {"requests": 0, "lastRequest": null, "everConnected": true}
    })");
    // Written without redaction, so the host name in the expected list stays readable. The clock
    // does not move between the two snapshots, so the open outage has the same length in both.
    const auto raw = Monitor::SnapshotJson(m.Snapshot(), false);
    EXPECT_EQ(raw, expected) << raw.dump(2);
    const auto shown = Monitor::SnapshotJson(m.Snapshot(), true);
    EXPECT_EQ(shown["outages"]["list"][1]["cause"].get<std::string>().find("gw.example.net"), std::string::npos);
}

// Checks the kinds of the console's own values rather than their amounts, then that the monitor's
// part is the same object SnapshotJson gives.
TEST_F(MonitorJson, StatsDocumentKeepsTheConsoleKeysAndAddsTheMonitor) {
    LinkMonitor::Get().RecordHeartbeat(HeartbeatOutcome::TimedOut, 9);
    const auto doc = nlohmann::json::parse(Monitor::BuildStatsJson());
    // A key that is absent makes at() throw, which fails the test just as a wrong type does.
    for (const char* key : {"pingSent", "pingCompleted", "pingReceived", "pingTotalMs", "pingMaxMs"})
        EXPECT_TRUE(doc.at(key).is_number()) << key;
    EXPECT_TRUE(doc.at("pingStatus").is_string());
    // Before a received probe (here: without a console) the microsecond figures are unknown, not 0.
    EXPECT_TRUE(doc.at("pingAvgUs").is_null());
    EXPECT_TRUE(doc.at("pingMaxUs").is_null());
    EXPECT_TRUE(doc.at("connectStatus").is_string());
    // These stay numbers although the one heartbeat recorded timed out and left no round trip,
    // unlike the ping's microsecond figures above, which are null.
    for (const char* key : {"count", "lastMs", "minMs", "meanMs", "maxMs"}) EXPECT_TRUE(doc.at("heartbeat").at(key).is_number()) << key;
    // Dumping and parsing the snapshot again puts both sides into the same JSON type, with their
    // numbers having gone through the same text form.
    EXPECT_EQ(doc.at("monitor"), nlohmann::json::parse(Monitor::SnapshotJson(LinkMonitor::Get().Snapshot(), false).dump()));
    // Makes sure the equality above was not between two empty objects.
    EXPECT_EQ(doc["monitor"]["heartbeat"]["timedOut"], 1);
}

// The document's heartbeat block covers the whole run, answered and late round trips alike; the
// monitor's window of recent round trips (for the percentiles) holds only the last 100.
TEST_F(MonitorJson, StatsHeartbeatBlockCoversTheWholeRun) {
    auto& m = LinkMonitor::Get();
    std::vector<double> samples;
    // Values from 1.0 to 4.0 in steps of 0.5. These, 0.25 and 450 are exact in binary, so the sum
    // carries no rounding error of its own.
    for (int i = 0; i < 150; ++i) samples.push_back(1.0 + (i % 7) * 0.5);
    // The last 100 samples are indexes 50 to 149, so figures taken from the recent window would
    // miss both 0.25 at index 3 and 450 at index 10.
    samples[3] = 0.25;  // the smallest and the largest lie before the last 100
    samples[10] = 450.0;
    double sum = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The largest sample is the late one, so the maximum, the mean and the count of 150 would
        // all be off if late round trips were left out.
        m.RecordHeartbeat(i == 10 ? HeartbeatOutcome::Late : HeartbeatOutcome::Answered, static_cast<int32_t>(i + 2),
                          samples[i]);
        sum += samples[i];
    }
    m.RecordHeartbeat(HeartbeatOutcome::TimedOut, 999);  // no round trip: not in the figures
    const auto hb = nlohmann::json::parse(Monitor::BuildStatsJson()).at("heartbeat");
    EXPECT_EQ(hb.at("count").get<int64_t>(), 150);
    EXPECT_DOUBLE_EQ(hb.at("minMs").get<double>(), 0.25);
    EXPECT_DOUBLE_EQ(hb.at("maxMs").get<double>(), 450.0);
    EXPECT_DOUBLE_EQ(hb.at("meanMs").get<double>(), sum / 150);
    EXPECT_DOUBLE_EQ(hb.at("lastMs").get<double>(), samples.back());
}

// Follows one spell without echoes from start to end. Time-outs at 11.789, 16.789 and 21.789 make
// three in a row, and the third turns the health to unresponsive. The time without an echo runs
// from the last answer, not from the first time-out: 15 s at that moment.
TEST_F(MonitorJson, HealthEventsAndFigure) {
    auto& m = LinkMonitor::Get();
    m.RecordState(LinkState::Connected);
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 2, 0.5);  // 04:05:06.789
    for (int id = 3; id <= 5; ++id) {
        clock.Advance(5s);
        m.RecordHeartbeat(HeartbeatOutcome::TimedOut, id);
    }
    auto s = Monitor::SnapshotJson(m.Snapshot(), false);
    EXPECT_EQ(s["health"], "unresponsive");
    EXPECT_EQ(s["heartbeat"]["timedOutInARow"], 3);
    clock.Advance(2500ms);
    // One answer is enough to recover. It comes 15 + 2.5 = 17.5 s after the previous one, and that
    // is the length the closing event reports.
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 6, 0.5);
    s = Monitor::SnapshotJson(m.Snapshot(), false);
    EXPECT_EQ(s["health"], "ok");
    EXPECT_EQ(s["heartbeat"]["timedOutInARow"], 0);

    std::vector<std::string> health;
    // Keeps the health events alone, since the timeline also holds the state change and the
    // heartbeats. Two must remain: the first two time-outs and the snapshots add none.
    for (const auto& e : m.Timeline())
        if (e.kind == Monitor::LinkEvent::Kind::Health) health.push_back(Monitor::EventJsonLine(e, true));
    EXPECT_EQ(health, (std::vector<std::string>{
                          R"({"type":"health","time":"2026-12-23T04:05:21.789Z","health":"unresponsive","noEchoSeconds":15.0,"cause":"3 heartbeats timed out in a row"})",
                          R"({"type":"health","time":"2026-12-23T04:05:24.289Z","health":"ok","noEchoSeconds":17.5,"cause":"heartbeat answered"})",
                      }));
}
