// The metrics endpoint: the exposition of a scripted monitor record against a hand-written table,
// its agreement with the statistics JSON, the series left out (no endpoint watched, no
// connection, no round trip yet), the listen address, scrapes over loopback while the monitor is
// being reported to, the watched endpoint following the console's Connect press, and the table
// of families against what a scrape serves, docs/fleet.md's table of metrics and the series the
// docs and the alert rules name.
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "App/link_metrics.hpp"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Monitor/MonitorJson.h"
#include "tests/app/doc_tables.hpp"
#include "tests/app/http_get.hpp"
#include "tests/panel/panel_fixture.hpp"
#include "tests/support/gateway.hpp"

using Monitor::HeartbeatOutcome;
using Monitor::LinkMonitor;
using Monitor::LinkState;
using Monitor::LogLevel;
using Monitor::PingMethod;

namespace {

// Scripts the link monitor through its Record calls, turns a snapshot of it into metric families,
// and compares the serialized text with hand-written lines, the statistics JSON, served pages and
// the documentation. The monitor is one shared object, so this fixture resets it on both sides of
// each test; otherwise counters left by one test would break the exact figures expected by the
// next. Tests either fill LinkFigures themselves or scrape a MetricsServer, which reads that same
// shared monitor. Either way the recording has to come before the snapshot or the scrape it is
// meant to show up in.
class LinkMetrics : public ::testing::Test {
protected:
    void SetUp() override { LinkMonitor::Get().Reset(); }
    void TearDown() override { LinkMonitor::Get().Reset(); }

    // Takes a fresh snapshot on each call, so a test can record, call this, record more and call
    // it again. The endpoint and version are fixed, as the expected lines spell them out, and the
    // TCP figures stay unset so that no TCP series is expected.
    static std::string exposition() {
        app::LinkFigures f;
        f.endpoint = "SEA-IP";
        f.version = "9.8.7";
        f.monitor = LinkMonitor::Get().Snapshot();
        return prometheus::TextSerializer().Serialize(app::LinkMetricFamilies(f));
    }
};

// The exposition without its HELP lines, and with the one figure that depends on the clock (the
// downtime, checked on its own) cut out.
std::vector<std::string> samples(const std::string& text, std::string* downtime = nullptr) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# HELP ", 0) == 0) continue;
        if (line.rfind("gateway_console_downtime_seconds_total{", 0) == 0) {
            // The value is what follows the last space of a line. The same position is used to
            // rebuild the line with the placeholder, so the figure has to be saved before the line
            // is overwritten.
            if (downtime) *downtime = line.substr(line.rfind(' ') + 1);
            line = line.substr(0, line.rfind(' ')) + " <downtime>";
        }
        out.push_back(line);
    }
    return out;
}

// One histogram's lines, after its TYPE line unless `by` (a further label, `method="engine"`)
// makes it the second series of its family.
std::vector<std::string> histogram(const std::string& name, int count, const std::string& sum,
                                   const std::vector<int>& cumulative, const std::string& by = "", bool typeLine = true) {
    // Sixteen bounds in seconds and +Inf, spelled as the serializer prints them (5e-05, not
    // 0.00005), because the comparison is by text. The loop below runs over these 17, and `at`
    // throws if a caller passes fewer totals.
    static const char* bounds[] = {"5e-05", "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025",
                                   "0.05",  "0.1",    "0.25",    "0.5",    "1",     "2.5",    "5",     "+Inf"};
    const std::string base = "gateway_console_" + name;
    // The order of labels is part of the expected text: the endpoint first, then the splitting
    // label, and `le` last.
    const std::string labels = "endpoint=\"SEA-IP\"" + (by.empty() ? "" : "," + by);
    std::vector<std::string> out;
    if (typeLine) out.push_back("# TYPE " + base + " histogram");
    out.push_back(base + "_count{" + labels + "} " + std::to_string(count));
    out.push_back(base + "_sum{" + labels + "} " + sum);
    for (std::size_t i = 0; i < 17; ++i)
        out.push_back(base + "_bucket{" + labels + ",le=\"" + bounds[i] + "\"} " + std::to_string(cumulative.at(i)));
    return out;
}

}  // namespace

// Compares the whole exposition, so a family that is added, dropped, moved or relabelled fails
// here. The record is built to give nearly every series a figure of its own: different counts per
// result, per ping method and per log level, so that two swapped series do not go unnoticed.
TEST_F(LinkMetrics, ExpositionOfAScriptedRecordMatchesTheTable) {
    auto& m = LinkMonitor::Get();
    m.RecordState(LinkState::Connecting, 1);
    m.RecordState(LinkState::Connected);
    // Times are recorded in milliseconds and exposed in seconds: 0.03 ms becomes 0.00003, below
    // the first bound of 0.00005.
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 1, 0.03);  // on the first bound's side: 50 us
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 2, 0.1);   // exactly on a bound: in it
    m.RecordHeartbeat(HeartbeatOutcome::Late, 3, 450);
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 4, 6000);  // above the last bound: +Inf only
    // Stale and duplicate echoes carry no time. They are counted under their own results but leave
    // the round-trip histogram at the four answered and late ones.
    m.RecordHeartbeat(HeartbeatOutcome::Stale, 2);
    m.RecordHeartbeat(HeartbeatOutcome::Duplicate, 4);
    m.RecordHeartbeat(HeartbeatOutcome::Duplicate, 4);
    // The drop opens an outage and the Connected state below closes it. That gives one outage, one
    // reconnect and a downtime that is tiny but above zero.
    m.RecordDrop("link lost", LinkState::Reconnecting);
    m.RecordState(LinkState::Reconnecting, 1);
    m.RecordState(LinkState::Connected);
    m.RecordPing(true, 1, "Ping: system ok", -1, PingMethod::System);
    m.RecordPing(true, 12, "Ping: system ok", -1, PingMethod::System);
    // A lost ping with no time: it adds to the engine's lost count and leaves its histogram empty.
    m.RecordPing(false, -1, "Ping: orvel timeout", -1, PingMethod::Engine);
    // Received without a time: counted, not in the histogram.
    m.RecordPing(true, -1, "Ping: ok, no time", -1, PingMethod::Engine);
    m.RecordLogLine(LogLevel::Log, "[04:05:06.789] a");
    m.RecordLogLine(LogLevel::Warning, "[04:05:06.789] b");
    m.RecordLogLine(LogLevel::Warning, "[04:05:06.789] c");
    m.RecordLogLine(LogLevel::Error, "[04:05:06.789] d");
    // Two timeouts in a row are still one short of making the link unresponsive, so the healthy
    // gauge below stays at 1. They are recorded last because an answered heartbeat after them
    // would start the run over, and the third timeout further down relies on these two.
    m.RecordHeartbeat(HeartbeatOutcome::TimedOut, 5);
    m.RecordHeartbeat(HeartbeatOutcome::TimedOut, 6);

    // The link state is one series per state, with 1 for the current state and 0 for the others,
    // so a query finds each state whether or not the link was ever in it. The state's words are
    // joined by an underscore in the label: gave_up.
    std::vector<std::string> want{
        "# TYPE gateway_console_link_up gauge",
        "gateway_console_link_up{endpoint=\"SEA-IP\"} 1",
        "# TYPE gateway_console_link_state gauge",
        "gateway_console_link_state{endpoint=\"SEA-IP\",state=\"idle\"} 0",
        "gateway_console_link_state{endpoint=\"SEA-IP\",state=\"connecting\"} 0",
        "gateway_console_link_state{endpoint=\"SEA-IP\",state=\"connected\"} 1",
        "gateway_console_link_state{endpoint=\"SEA-IP\",state=\"reconnecting\"} 0",
        "gateway_console_link_state{endpoint=\"SEA-IP\",state=\"gave_up\"} 0",
        "gateway_console_link_state{endpoint=\"SEA-IP\",state=\"closed\"} 0",
        "# TYPE gateway_console_link_healthy gauge",
        "gateway_console_link_healthy{endpoint=\"SEA-IP\"} 1",
    };
    // The running totals follow from the four timed heartbeats: 0.00003 s is in the first bucket,
    // 0.0001 s in the second, 0.45 s in the one up to 0.5 (the thirteenth), and 6 s is above 5, so
    // it shows up in +Inf alone. Their sum is 0.00003 + 0.0001 + 0.45 + 6 = 6.45013.
    for (auto& l : histogram("heartbeat_rtt_seconds", 4, "6.45013",
                             {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4}))
        want.push_back(l);
    // Nearest rank of 4 round trips: the 4th, 6 s.
    for (const char* l : {"# TYPE gateway_console_heartbeat_rtt_p95_seconds gauge",
                          "gateway_console_heartbeat_rtt_p95_seconds{endpoint=\"SEA-IP\"} 6"})
        want.push_back(l);
    // Answered and late are separate results here, while the histogram above counts both: 3 + 1
    // gives its count of 4.
    for (const char* l : {"# TYPE gateway_console_heartbeats_total counter",
                          "gateway_console_heartbeats_total{endpoint=\"SEA-IP\",result=\"answered\"} 3",
                          "gateway_console_heartbeats_total{endpoint=\"SEA-IP\",result=\"late\"} 1",
                          "gateway_console_heartbeats_total{endpoint=\"SEA-IP\",result=\"timed_out\"} 2",
                          "gateway_console_heartbeats_total{endpoint=\"SEA-IP\",result=\"stale\"} 1",
                          "gateway_console_heartbeats_total{endpoint=\"SEA-IP\",result=\"duplicate\"} 2"})
        want.push_back(l);
    // Each method's series, the one without figures too.
    for (auto& l : histogram("ping_rtt_seconds", 2, "0.013", {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2},
                             "method=\"system\""))
        want.push_back(l);
    // No TYPE line, since the system series above already opened this family and a family has just
    // one. The count is 0 although the engine completed two pings: one was lost and the other came
    // back without a time.
    for (auto& l : histogram("ping_rtt_seconds", 0, "0", std::vector<int>(17, 0), "method=\"engine\"", false))
        want.push_back(l);
    // Series at zero are written too, such as the system method's lost pings. A query then reads 0
    // instead of finding nothing. The request counter is 0 as well, because recording a Connecting
    // state is not recording a connect request.
    for (const char* l : {"# TYPE gateway_console_pings_total counter",
                          "gateway_console_pings_total{endpoint=\"SEA-IP\",method=\"system\",result=\"received\"} 2",
                          "gateway_console_pings_total{endpoint=\"SEA-IP\",method=\"system\",result=\"lost\"} 0",
                          "gateway_console_pings_total{endpoint=\"SEA-IP\",method=\"engine\",result=\"received\"} 1",
                          "gateway_console_pings_total{endpoint=\"SEA-IP\",method=\"engine\",result=\"lost\"} 1",
                          "# TYPE gateway_console_outages_total counter",
                          "gateway_console_outages_total{endpoint=\"SEA-IP\"} 1",
                          "# TYPE gateway_console_reconnects_total counter",
                          "gateway_console_reconnects_total{endpoint=\"SEA-IP\"} 1",
                          "# TYPE gateway_console_downtime_seconds_total counter",
                          "gateway_console_downtime_seconds_total{endpoint=\"SEA-IP\"} <downtime>",
                          "# TYPE gateway_console_link_ever_connected gauge",
                          "gateway_console_link_ever_connected{endpoint=\"SEA-IP\"} 1",
                          "# TYPE gateway_console_connect_requests_total counter",
                          "gateway_console_connect_requests_total{endpoint=\"SEA-IP\"} 0"})
        want.push_back(l);
    // Nothing was recorded for this histogram, yet it is served with empty buckets as long as an
    // endpoint is watched.
    for (auto& l : histogram("client_delay_seconds", 0, "0", std::vector<int>(17, 0))) want.push_back(l);
    // The heartbeat jitter is the mean size of the steps between successive round trips: (0.07 +
    // 449.9 + 5550) / 3 = 1999.99 ms, or 1.99999 s. The late heartbeat takes part in it; timeouts,
    // stale and duplicate echoes do not. The two timed pings have a single step, 12 - 1 = 11 ms.
    for (const char* l : {"# TYPE gateway_console_log_lines_total counter",
                          "gateway_console_log_lines_total{endpoint=\"SEA-IP\",level=\"log\"} 1",
                          "gateway_console_log_lines_total{endpoint=\"SEA-IP\",level=\"warning\"} 2",
                          "gateway_console_log_lines_total{endpoint=\"SEA-IP\",level=\"error\"} 1",
                          "# TYPE gateway_console_build_info gauge",
                          "gateway_console_build_info{endpoint=\"SEA-IP\",version=\"9.8.7\"} 1",
                          // Successive steps 0.07, 449.9 and 5550 ms; the pings 1 and 12 ms (the
                          // one without a time is no sample).
                          "# TYPE gateway_console_heartbeat_rtt_jitter_seconds gauge",
                          "gateway_console_heartbeat_rtt_jitter_seconds{endpoint=\"SEA-IP\"} 1.99999",
                          "# TYPE gateway_console_ping_rtt_jitter_seconds gauge",
                          "gateway_console_ping_rtt_jitter_seconds{endpoint=\"SEA-IP\"} 0.011"})
        want.push_back(l);

    std::string downtime;
    const std::string text = exposition();
    // Text and order must match line for line; `downtime` is filled by the same call, so the two
    // checks on its value have to come after it.
    EXPECT_EQ(samples(text, &downtime), want) << text;
    EXPECT_GT(std::stod(downtime), 0.0);
    EXPECT_LT(std::stod(downtime), 5.0);
    EXPECT_EQ(text.find("tcp_"), std::string::npos) << "no TCP figures recorded: no TCP series";

    // Health: a third timed-out heartbeat in a row makes the link unresponsive; an echo ends it.
    m.RecordHeartbeat(HeartbeatOutcome::TimedOut, 7);
    // The closing newline in the searched text pins the whole value, so that 0 is not mistaken for
    // the start of a longer number such as 0.5.
    EXPECT_NE(exposition().find("gateway_console_link_healthy{endpoint=\"SEA-IP\"} 0\n"), std::string::npos);
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 8, 1);
    EXPECT_NE(exposition().find("gateway_console_link_healthy{endpoint=\"SEA-IP\"} 1\n"), std::string::npos);
    // The answered heartbeat above set the run of timeouts back to zero, so it takes three new
    // ones. The stale and duplicate echoes sit between the second and the third: if either counted
    // as an answer, the third would be the first of a new run and the link would read healthy.
    m.RecordHeartbeat(HeartbeatOutcome::TimedOut, 9);
    m.RecordHeartbeat(HeartbeatOutcome::TimedOut, 10);
    m.RecordHeartbeat(HeartbeatOutcome::Stale, 8);
    m.RecordHeartbeat(HeartbeatOutcome::Duplicate, 8);
    m.RecordHeartbeat(HeartbeatOutcome::TimedOut, 11);
    EXPECT_NE(exposition().find("gateway_console_link_healthy{endpoint=\"SEA-IP\"} 0\n"), std::string::npos)
        << "a stale or duplicate echo is not an answer";
    // The link is unresponsive at this point. The drop and the new connection must clear that
    // without any heartbeat having been answered.
    m.RecordDrop("link lost", LinkState::Reconnecting);
    m.RecordState(LinkState::Connected);
    EXPECT_NE(exposition().find("gateway_console_link_healthy{endpoint=\"SEA-IP\"} 1\n"), std::string::npos)
        << "a new connection starts healthy";

    // TCP figures, once there are any.
    app::LinkFigures f;
    // These figures are filled by hand, because the TCP values are fields of LinkFigures beside
    // the monitor's snapshot and are not recorded in the monitor. The searched text includes the
    // TYPE line directly above the sample, which checks the family's type as well.
    f.endpoint = "EU";
    f.monitor = LinkMonitor::Get().Snapshot();
    f.tcpRttSeconds = 0.0125;
    f.tcpRetransmits = 4;
    const auto tcp = prometheus::TextSerializer().Serialize(app::LinkMetricFamilies(f));
    EXPECT_NE(tcp.find("# TYPE gateway_console_tcp_rtt_seconds gauge\ngateway_console_tcp_rtt_seconds{endpoint=\"EU\"} 0.0125\n"),
              std::string::npos) << tcp;
    EXPECT_NE(tcp.find("# TYPE gateway_console_tcp_retransmits_total counter\n"
                       "gateway_console_tcp_retransmits_total{endpoint=\"EU\"} 4\n"),
              std::string::npos) << tcp;
}

// Two renderings of one record must tell the same story, whatever the figures are. Both are made
// from a single snapshot, so nothing recorded in between can set them apart.
TEST_F(LinkMetrics, CountersAgreeWithTheStatisticsJson) {
    auto& m = LinkMonitor::Get();
    m.RecordState(LinkState::Connected);
    // Of the 37 heartbeats, 8 time out (multiples of 5), 4 are late (7, 14, 21 and 28, as 0 and 35
    // are already timeouts) and 25 are answered. The timeouts are handed a time too, and the count
    // must still come to 25 + 4 = 29.
    for (int i = 0; i < 37; ++i) m.RecordHeartbeat(i % 5 == 0 ? HeartbeatOutcome::TimedOut : i % 7 == 0 ? HeartbeatOutcome::Late
                                                                                                       : HeartbeatOutcome::Answered,
                                                   i, 0.5 + i * 20);
    // Steps of 4 and 3 give both methods received and lost pings: the engine gets 8 with 0 and 12
    // lost, the system 15 with 4, 8, 16 and 20 lost. With a method left empty its comparisons
    // would hold trivially.
    for (int i = 0; i < 23; ++i)
        m.RecordPing(i % 4 != 0, i, "Ping: x", -1, i % 3 == 0 ? PingMethod::Engine : PingMethod::System);
    // One drop that is followed by a connection and one that ends in Closed, so outages and
    // reconnects need not be the same number and a mix-up of the two can be seen.
    m.RecordDrop("a", LinkState::Reconnecting);
    m.RecordState(LinkState::Connected);
    m.RecordDrop("b", LinkState::Closed);

    const auto snapshot = LinkMonitor::Get().Snapshot();
    const auto json = Monitor::SnapshotJson(snapshot, false);
    app::LinkFigures f;
    f.endpoint = "SEA";
    f.monitor = snapshot;
    const std::string text = prometheus::TextSerializer().Serialize(app::LinkMetricFamilies(f));
    // Reads a series' value by its full name and labels. The added space makes the match end where
    // the value starts. A missing series fails the test and yields -1, which no counter can equal,
    // so the comparison that asked for it fails as well and the test goes on.
    const auto value = [&](const std::string& series) {
        const auto at = text.find(series + " ");
        EXPECT_NE(at, std::string::npos) << series;
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + series.size() + 1));
    };
    const auto& hb = json["heartbeat"];
    EXPECT_EQ(value("gateway_console_heartbeats_total{endpoint=\"SEA\",result=\"answered\"}") +
                  value("gateway_console_heartbeats_total{endpoint=\"SEA\",result=\"late\"}"),
              hb["count"].get<double>());
    EXPECT_EQ(value("gateway_console_heartbeat_rtt_seconds_count{endpoint=\"SEA\"}"), hb["count"].get<double>());
    EXPECT_EQ(value("gateway_console_heartbeats_total{endpoint=\"SEA\",result=\"late\"}"), hb["late"].get<double>());
    EXPECT_EQ(value("gateway_console_heartbeats_total{endpoint=\"SEA\",result=\"timed_out\"}"), hb["timedOut"].get<double>());
    // The JSON has a mean in milliseconds and the histogram a sum in seconds, so the mean times
    // the count is divided by 1000. The tolerance covers rounding in the printed figures.
    EXPECT_NEAR(value("gateway_console_heartbeat_rtt_seconds_sum{endpoint=\"SEA\"}"),
                hb["mean"].get<double>() * hb["count"].get<double>() / 1000.0, 1e-3);
    const auto& ping = json["ping"];
    double received = 0, completed = 0, timed = 0;
    for (const char* method : {"system", "engine"}) {
        SCOPED_TRACE(method);
        const std::string by = std::string("endpoint=\"SEA\",method=\"") + method + "\"";
        const auto& figures = ping["methods"][method];
        EXPECT_EQ(value("gateway_console_pings_total{" + by + ",result=\"received\"}"), figures["received"].get<double>());
        // The JSON gives completed and received pings per method; the lost ones are the
        // difference, for the system method 15 - 11 = 4.
        EXPECT_EQ(value("gateway_console_pings_total{" + by + ",result=\"lost\"}"),
                  figures["completed"].get<double>() - figures["received"].get<double>());
        EXPECT_GT(figures["completed"].get<double>(), 0);
        received += figures["received"].get<double>();
        completed += figures["completed"].get<double>();
        // Counts pings that have a time, which is not the same as received ones in general. It is
        // therefore summed apart and compared with the JSON's `count` and not with `received`.
        timed += value("gateway_console_ping_rtt_seconds_count{" + by + "}");
    }
    // The methods together are the whole.
    EXPECT_EQ(received, ping["received"].get<double>());
    EXPECT_EQ(completed, ping["completed"].get<double>());
    EXPECT_EQ(timed, ping["count"].get<double>());
    EXPECT_EQ(value("gateway_console_outages_total{endpoint=\"SEA\"}"), json["outages"]["count"].get<double>());
    EXPECT_EQ(value("gateway_console_reconnects_total{endpoint=\"SEA\"}"), json["outages"]["reconnects"].get<double>());
    // Half a millisecond is the most that rounding to whole milliseconds can change; the 1e-9
    // keeps a difference of exactly that half from failing on floating-point error.
    EXPECT_NEAR(value("gateway_console_downtime_seconds_total{endpoint=\"SEA\"}"),
                json["outages"]["totalDowntimeSeconds"].get<double>(), 0.0005 + 1e-9);
    EXPECT_EQ(value("gateway_console_link_state{endpoint=\"SEA\",state=\"closed\"}"), 1);
    EXPECT_EQ(value("gateway_console_link_up{endpoint=\"SEA\"}"), 0);
}

// Accepted addresses come back unchanged, including port 0, which leaves the choice of port to the
// system, and the highest port, 65535. An IPv6 address needs its brackets, as its own colons could
// not be told from the one before the port.
TEST(MetricsAddress, AcceptsNumericAddressesOnly) {
    EXPECT_EQ(app::ParseMetricsAddress("127.0.0.1:9464"), "127.0.0.1:9464");
    EXPECT_EQ(app::ParseMetricsAddress("[::1]:0"), "[::1]:0");
    EXPECT_EQ(app::ParseMetricsAddress("0.0.0.0:65535"), "0.0.0.0:65535");
    const struct {
        const char* text;
        const char* names;
    } bad[] = {
        {"localhost:9464", "numeric"},   {"127.0.0.1", "HOST:PORT"},     {"127.0.0.1:65536", "0-65535"},
        {"127.0.0.1:", "0-65535"},      {"127.0.0.1:9x", "0-65535"},    {"::1:9464", "brackets"},
        {"[::1]9464", "followed by"},   {"[nope]:1", "not an IPv6"},     {":9464", "numeric"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        try {
            app::ParseMetricsAddress(c.text);
            // Reached when nothing was thrown. It records a failure without ending the test, so
            // the remaining rows are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // The message must quote the rejected text as given and name what is wrong with it,
            // since it is all the user has to go on.
            EXPECT_NE(std::string(e.what()).find(std::string("'") + c.text + "'"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
        }
    }
}

TEST_F(LinkMetrics, ServesScrapesWhileTheMonitorIsReportedTo) {
    // With port 0 the system picks a free port, so tests running side by side do not collide. The
    // port actually in use is asked for through Port().
    app::MetricsServer server("127.0.0.1:0", "SEA");
    ASSERT_GT(server.Port(), 0);
    EXPECT_EQ(server.Url(), "http://127.0.0.1:" + std::to_string(server.Port()) + "/metrics");

    // A second server on the same port cannot listen: the error names the address.
    try {
        // Goes through the real port of the running server; port 0 would simply get another free
        // one and listen.
        app::MetricsServer again("127.0.0.1:" + std::to_string(server.Port()), "SEA");
        ADD_FAILURE() << "listened twice on one port";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot serve metrics on 127.0.0.1:" + std::to_string(server.Port()) + ": Address already in use");
    }

    // Reports from another thread while scrapes run on the server's threads.
    std::atomic<bool> stop{false};
    std::atomic<int> reported{0};
    std::thread reporter([&] {
        auto& m = LinkMonitor::Get();
        m.RecordState(LinkState::Connected);
        while (!stop.load()) {
            // The counter is raised after the heartbeat is recorded, so `reported` is never ahead
            // of the monitor. It also serves as the heartbeat's id, which makes each id a new one.
            m.RecordHeartbeat(HeartbeatOutcome::Answered, reported.load(), 0.4);
            m.RecordLogLine(LogLevel::Log, "[04:05:06.789] line");
            reported.fetch_add(1);
        }
    });
    static const std::regex answered(R"(gateway_console_heartbeats_total\{endpoint="SEA",result="answered"\} (\d+))");
    // Starts below zero because the first scrape may come before the first heartbeat and then
    // reads 0.
    int last = -1;
    for (int i = 0; i < 20; ++i) {
        const auto r = gc::test::HttpGet(server.Port(), "/metrics");
        ASSERT_EQ(r.status, 200);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(r.body, match, answered)) << r.body;
        const int n = std::stoi(match[1]);
        EXPECT_GE(n, last) << "a counter never goes back";
        last = n;
    }
    stop = true;
    reporter.join();
    // The reporter has been joined, so its last round is complete and the count must be exact
    // here, where the scrapes above could check no more than that it does not fall.
    const auto final = gc::test::HttpGet(server.Port(), "/metrics");
    ASSERT_EQ(final.status, 200);
    EXPECT_NE(final.body.find("result=\"answered\"} " + std::to_string(reported.load()) + "\n"), std::string::npos);

    // The label is a property of the server, not of the record: the figures stay and the next
    // scrape shows them under the new name, with nothing left under the old one.
    server.SetEndpoint("EU");
    const auto relabelled = gc::test::HttpGet(server.Port(), "/metrics");
    EXPECT_NE(relabelled.body.find("gateway_console_link_up{endpoint=\"EU\"} 1\n"), std::string::npos);
    EXPECT_EQ(relabelled.body.find("endpoint=\"SEA\""), std::string::npos);
    EXPECT_EQ(gc::test::HttpGet(server.Port(), "/nothing").status, 404);
}

// Link figures are recorded and TCP figures are set, yet with the endpoint not filled in they must
// all be left out. Log lines and build information describe the process itself, so they remain,
// without an endpoint label.
TEST_F(LinkMetrics, WithoutAWatchedEndpointOnlyTheProcessSeriesAreThere) {
    auto& m = LinkMonitor::Get();
    m.RecordState(LinkState::Connected);
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 1, 2);
    m.RecordLogLine(LogLevel::Warning, "[04:05:06.789] w");
    app::LinkFigures f;
    f.version = "9.8.7";
    f.monitor = LinkMonitor::Get().Snapshot();
    f.tcpRttSeconds = 0.001;
    f.tcpRetransmits = 1;
    const std::string text = prometheus::TextSerializer().Serialize(app::LinkMetricFamilies(f));
    const std::vector<std::string> want{
        "# TYPE gateway_console_log_lines_total counter",
        "gateway_console_log_lines_total{level=\"log\"} 0",
        "gateway_console_log_lines_total{level=\"warning\"} 1",
        "gateway_console_log_lines_total{level=\"error\"} 0",
        "# TYPE gateway_console_build_info gauge",
        "gateway_console_build_info{version=\"9.8.7\"} 1",
    };
    EXPECT_EQ(samples(text), want) << text;
}

TEST_F(LinkMetrics, TcpRoundTripOnlyWhileConnectedAndP95OnceARoundTripIsKnown) {
    auto& m = LinkMonitor::Get();
    // Sets the state on the figures' own snapshot instead of recording it, so the cases do not add
    // drops or connections to the monitor and can run in any order.
    const auto text = [](LinkState state, std::optional<double> rtt) {
        app::LinkFigures f;
        f.endpoint = "EU";
        f.monitor = LinkMonitor::Get().Snapshot();
        f.monitor.state = state;
        f.tcpRttSeconds = rtt;
        f.tcpRetransmits = 3;
        return prometheus::TextSerializer().Serialize(app::LinkMetricFamilies(f));
    };
    EXPECT_EQ(text(LinkState::Connected, 0.02).find("heartbeat_rtt_p95"), std::string::npos) << "no round trip yet";

    const struct {
        LinkState state;
        bool rtt;
    } cases[] = {{LinkState::Connected, true},     {LinkState::Idle, false},   {LinkState::Connecting, false},
                 {LinkState::Reconnecting, false}, {LinkState::GaveUp, false}, {LinkState::Closed, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(Monitor::LinkStateName(c.state));
        const auto t = text(c.state, 0.02);
        // Compares being present with being expected, so one line covers both outcomes: the round
        // trip describes an open connection and must vanish in the five other states.
        EXPECT_EQ(t.find("gateway_console_tcp_rtt_seconds{endpoint=\"EU\"} 0.02\n") != std::string::npos, c.rtt) << t;
        EXPECT_NE(t.find("gateway_console_tcp_retransmits_total{endpoint=\"EU\"} 3\n"), std::string::npos)
            << "the last connection's count stays";
    }

    // The monitor's own p95 of the last 100 (nearest rank): 95 round trips of 300 ms and 5 of
    // 900 ms read 300 ms, where interpolating the histogram's buckets would read 500 ms.
    for (int i = 0; i < 100; ++i) m.RecordHeartbeat(HeartbeatOutcome::Answered, i, i < 95 ? 300 : 900);
    EXPECT_NE(text(LinkState::Closed, std::nullopt).find("gateway_console_heartbeat_rtt_p95_seconds{endpoint=\"EU\"} 0.3\n"),
              std::string::npos)
        << "kept while the link is down: it is a figure of the last 100, not of the connection";
    // Another hundred push all the earlier ones out of the window. They are late ones, so the
    // figure must take in late round trips as well as answered ones.
    for (int i = 0; i < 100; ++i) m.RecordHeartbeat(HeartbeatOutcome::Late, i, 450);
    EXPECT_NE(text(LinkState::Connected, 0.02).find("gateway_console_heartbeat_rtt_p95_seconds{endpoint=\"EU\"} 0.45\n"),
              std::string::npos)
        << "the window moved on to the last 100";
}

// The console on the headless GUI, with the endpoint label of main().
class WatchedEndpoint : public paneltest::ConsoleFixture {
protected:
    // The reset comes after the console's own setup, and after its teardown below, so whatever
    // those report to the shared monitor is wiped and does not reach this test or the next.
    void SetUp() override {
        paneltest::ConsoleFixture::SetUp();
        LinkMonitor::Get().Reset();
    }
    void TearDown() override {
        paneltest::ConsoleFixture::TearDown();
        LinkMonitor::Get().Reset();
    }
};

TEST_F(WatchedEndpoint, FollowsTheConnectPressNotTheSelection) {
    gc::test::RunningSim sim;
    pointAt("EU", sim.Port());
    app::MetricsServer server("127.0.0.1:0", "");
    // The component is given the server and passes it the console's endpoint as frames run. That
    // is why the test runs a frame before it reads a page: without one, the page could still carry
    // the label from before the press.
    eng::World::Get().CreateEntity("[MetricsEndpoint]")->AddComponent<app::MetricsEndpointLabel>(&server);
    const auto page = [&] {
        const auto r = gc::test::HttpGet(server.Port(), "/metrics");
        EXPECT_EQ(r.status, 200);
        return r.body;
    };
    frame();
    std::string text = page();
    EXPECT_EQ(text.find("gateway_console_link_up"), std::string::npos) << text;
    EXPECT_EQ(text.find("endpoint="), std::string::npos) << "no endpoint asked for, none named";
    EXPECT_NE(text.find("gateway_console_build_info{version="), std::string::npos);

    // The drop-down shows the current selection, so pressing "SEA" opens the list and pressing
    // "EU" picks from it. Further down the same two steps run the other way round.
    press("SEA");  // the list
    press("EU");   // chosen, not connected
    frame();
    ASSERT_EQ(inst->selectedConnectIndex, 2);
    EXPECT_EQ(page().find("endpoint="), std::string::npos) << "a selection alone watches nothing";

    press("Connect");
    EXPECT_EQ(inst->connectEndpoint, "EU");
    // Connecting takes several frames, so this runs them until the status changes. The link_up
    // value of 1 below depends on the link being up by then.
    ASSERT_TRUE(frames([&] { return inst->connectStatus == "Connected"; }));
    frame();
    text = page();
    EXPECT_NE(text.find("gateway_console_link_up{endpoint=\"EU\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("gateway_console_build_info{endpoint=\"EU\",version="), std::string::npos);

    press("EU");
    press("SEA");  // another selection, no press
    frame();
    ASSERT_EQ(inst->selectedConnectIndex, 0);
    // The selection is SEA again while the link still goes to EU. Following the selection would
    // put EU's figures under SEA's name.
    text = page();
    EXPECT_NE(text.find("gateway_console_link_up{endpoint=\"EU\"} 1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("SEA"), std::string::npos);
}

namespace {

// Gives the type as the documentation's table writes it. A type without a case here becomes
// "other", which none of those words equals, so the comparison with the table fails visibly.
const char* typeName(prometheus::MetricType type) {
    switch (type) {
        case prometheus::MetricType::Counter: return "counter";
        case prometheus::MetricType::Gauge: return "gauge";
        case prometheus::MetricType::Histogram: return "histogram";
        default: return "other";
    }
}

std::set<std::string> tableNames() {
    std::set<std::string> out;
    for (const auto& m : app::LinkMetricTable()) out.insert(m.name);
    return out;
}

}  // namespace

// With every figure known a scrape has every family of the table, in its order, each series with
// the family's label and, where the table lists them, exactly its values.
TEST_F(LinkMetrics, AScrapeWithEveryFigureServesTheTable) {
    auto& m = LinkMonitor::Get();
    m.RecordState(LinkState::Connected);
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 1, 2.5);
    app::LinkFigures f;
    f.endpoint = "SEA";
    f.version = "1.2.3";
    f.monitor = m.Snapshot();
    f.tcpRttSeconds = 0.002;
    // Zero is a known figure, not a missing one: its family must still be served.
    f.tcpRetransmits = 0;
    f.process = app::ProcessFigures{};
    // A second heartbeat and two pings, because jitter is made of steps between successive round
    // trips and a single one has no step. The snapshot is a copy, so it has to be taken again
    // below for these to be in it.
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 2, 3.5);
    m.RecordPing(true, 1, "Ping: system ok");
    m.RecordPing(true, 2, "Ping: system ok");
    f.monitor = m.Snapshot();
    const auto families = app::LinkMetricFamilies(f);
    const auto table = app::LinkMetricTable();
    // Ends the test on a mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(families.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(families[i].name, table[i].name);
        EXPECT_EQ(families[i].help, table[i].help);
        EXPECT_EQ(families[i].type, table[i].type);
        // The values of the family's own label, and those of its splitting label (each once per
        // run of series), in the order of the series.
        std::vector<std::string> values, byValues;
        const std::size_t own = table[i].endpointLabel ? 1 : 0;
        for (const auto& series : families[i].metric) {
            // Labels come in a fixed order: the endpoint if the family has it, the splitting
            // label, then the family's own. The number is asserted first because the checks below
            // index into the list.
            ASSERT_EQ(series.label.size(), own + (table[i].byLabel ? 1u : 0u) + (table[i].label ? 1u : 0u));
            if (own) {
                EXPECT_EQ(series.label[0].name, "endpoint");
            }
            std::size_t next = own;
            if (table[i].byLabel) {
                EXPECT_EQ(series.label[next].name, table[i].byLabel);
                // Adds a value when it differs from the one before, so a run of series counts
                // once. The pings come as system/received, system/lost, engine/received,
                // engine/lost and give system, engine.
                if (byValues.empty() || byValues.back() != series.label[next].value)
                    byValues.push_back(series.label[next].value);
                ++next;
            }
            if (table[i].label) {
                EXPECT_EQ(series.label[next].name, table[i].label);
                // Own values are taken from the first run alone, or from all series when there is
                // no splitting label. Otherwise the pings would give received, lost twice over and
                // not match the table's list.
                if (byValues.size() <= 1) values.push_back(series.label[next].value);
            }
        }
        // An empty list means the values are not fixed in advance, as with the version, so there
        // the label's name is all that can be checked.
        if (!table[i].labelValues.empty()) {
            EXPECT_EQ(values, table[i].labelValues);
        }
        EXPECT_EQ(byValues, table[i].byLabelValues);
    }
}

// docs/fleet.md's table of metrics: every family once, with its type, its label and the label's
// values in the row's text.
TEST(LinkMetricsDocs, FleetDocsTableOfMetricsDescribesEveryFamilyAndNoOther) {
    const auto rows = doctables::MarkdownTable(doctables::ReadSourceFile("docs/fleet.md"), "| Metric | Type |");
    ASSERT_FALSE(rows.empty()) << "docs/fleet.md has no table beginning \"| Metric | Type |\"";
    // The whole first cell must be a name in backticks, with its labels in braces if it has any:
    // `gateway_console_pings_total{method,result}` gives the name and "method,result". Without
    // braces the second group is empty, which is what a family without labels is compared with.
    const std::regex nameAndLabel(R"(`((?:gateway_console|process)_[a-z0-9_]+)(?:\{([a-z_,]+)\})?`)");
    std::set<std::string> documented;
    std::map<std::string, std::vector<std::string>> rowOf;
    for (const auto& row : rows) {
        ASSERT_GE(row.size(), 3u);
        std::smatch m;
        if (!std::regex_match(row[0], m, nameAndLabel)) {
            // Goes on to the next row, so one run reports all malformed rows.
            ADD_FAILURE() << "docs/fleet.md: not a metric name: " << row[0];
            continue;
        }
        documented.insert(m[1]);
        rowOf[m[1]] = {m[2], row[1], row[2]};
    }
    // Compares in both directions: families the document leaves out, and names in it that the
    // table does not have.
    const std::string lacking = doctables::Lacking(tableNames(), documented),
                      unknown = doctables::Lacking(documented, tableNames());
    EXPECT_TRUE(lacking.empty()) << "docs/fleet.md's table of metrics lacks: " << lacking;
    EXPECT_TRUE(unknown.empty()) << "docs/fleet.md's table of metrics has families the console does not serve: "
                                 << unknown;
    for (const auto& family : app::LinkMetricTable()) {
        const auto it = rowOf.find(family.name);
        // A family without a row was already reported above; skipping it avoids reading past the
        // end of the map.
        if (it == rowOf.end()) continue;
        const auto& [label, type, text] = std::tie(it->second[0], it->second[1], it->second[2]);
        EXPECT_EQ(type, typeName(family.type)) << family.name << ": its type in docs/fleet.md";
        // Its labels in the order of the series: {method,result}.
        std::string labels = family.byLabel ? family.byLabel : "";
        // The splitting label comes first, then a comma if there was one, then the family's own.
        // The endpoint label is not part of the documented name.
        if (family.label) labels += (labels.empty() ? "" : ",") + std::string(family.label);
        EXPECT_EQ(label, labels) << family.name << ": its labels in docs/fleet.md";
        const auto spans = doctables::CodeSpans(text);
        const std::set<std::string> named(spans.begin(), spans.end());
        std::set<std::string> served(family.labelValues.begin(), family.labelValues.end());
        served.insert(family.byLabelValues.begin(), family.byLabelValues.end());
        // One direction on purpose: each value served must appear as a code span in the row's
        // text, while that text may hold other code spans too.
        const std::string values = doctables::Lacking(served, named);
        EXPECT_TRUE(values.empty()) << family.name << ": docs/fleet.md does not name these values of " << label << ": "
                                    << values;
    }
}

// Every series the README, docs/fleet.md and the alert rules name is one the console serves, with
// label values it writes: a renamed family or value would leave a query or an alert empty.
TEST(LinkMetricsDocs, DocsAndAlertRulesNameOnlyServedSeries) {
    std::map<std::string, const app::LinkMetricInfo*> byName;
    const auto table = app::LinkMetricTable();
    for (const auto& family : table) {
        byName[family.name] = &family;
        // A histogram is queried through its suffixed series, so these names lead to the same
        // family. The pointers refer to elements of the local `table`, which must stay as it is
        // while the map is in use.
        if (family.type == prometheus::MetricType::Histogram)
            for (const char* suffix : {"_bucket", "_sum", "_count"}) byName[family.name + suffix] = &family;
    }
    // A name has to end in a letter or digit, so the bare prefix with its underscore is not taken
    // for a series. The second pattern picks out plain equality such as state="closed"; matchers
    // with != or =~ are not looked at.
    const std::regex series(R"((gateway_console_[a-z0-9_]*[a-z0-9])(\{[^}]*\})?)"), matcher(R"(([a-z_]+)="([^"]*)\")");
    for (const char* file : {"README.md", "docs/fleet.md", "deploy/prometheus/gateway-console.rules.yml",
                             "deploy/prometheus/gateway-console.rules.test.yml"}) {
        const std::string text = doctables::ReadSourceFile(file);
        // An empty text would contain no names and so pass every check below.
        ASSERT_FALSE(text.empty()) << file;
        std::set<std::string> unknown;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), series); it != std::sregex_iterator(); ++it) {
            const auto found = byName.find((*it)[1]);
            if (found == byName.end()) {
                unknown.insert((*it)[1]);
                continue;
            }
            const app::LinkMetricInfo& family = *found->second;
            // Kept in a variable because the inner iterator refers to the string it searches and
            // would be left dangling by a temporary.
            const std::string labels = (*it)[2];
            for (auto l = std::sregex_iterator(labels.begin(), labels.end(), matcher); l != std::sregex_iterator(); ++l) {
                const std::vector<std::string>* values = nullptr;
                if (family.label && (*l)[1] == family.label) values = &family.labelValues;
                if (family.byLabel && (*l)[1] == family.byLabel) values = &family.byLabelValues;
                // Passes over labels that do not belong to the family itself, such as the
                // endpoint, and labels whose values the table leaves open.
                if (!values || values->empty()) continue;
                EXPECT_NE(std::find(values->begin(), values->end(), (*l)[2].str()), values->end())
                    << file << ": " << (*it)[0] << ": the console writes no " << (*l)[1] << "=\"" << (*l)[2] << "\"";
            }
        }
        std::string names;
        for (const auto& u : unknown) names += (names.empty() ? "" : ", ") + u;
        // Collected in a set and reported once per file, so a name used in many queries gives one
        // message.
        EXPECT_TRUE(unknown.empty()) << file << " names series the console does not serve: " << names;
    }
}
