// The gateway-console executable, headless with --jsonl, --stats-json and --export, against a
// loopback simulator that drops the first link and a share of the heartbeat echoes: what the
// console counted must be what the simulator did.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Engine/platform/process.hpp"
#include "Tools/gateway-sim/gateway_sim.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using gc::test::SplitLines;

// The event schema: the keys each type must have and the ones it may have.
void checkSchema(const nlohmann::json& e) {
    static const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    static const std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> keys = {
        {"log", {{"type", "time", "level", "text"}, {}}},
        {"state", {{"type", "time", "state"}, {"attempt", "cause"}}},
        {"heartbeat", {{"type", "time", "result", "id"}, {"ms"}}},
        {"ping", {{"type", "time", "success", "ms", "us", "status", "method"}, {}}},
        {"health", {{"type", "time", "health", "noEchoSeconds", "cause"}, {}}},
    };
    ASSERT_TRUE(e.is_object());
    ASSERT_TRUE(e.contains("type") && keys.count(e["type"].get<std::string>())) << e;
    const auto& [required, optional] = keys.at(e["type"].get<std::string>());
    for (const auto& k : required) EXPECT_TRUE(e.contains(k)) << k << " missing in " << e;
    for (const auto& [k, v] : e.items()) EXPECT_TRUE(required.count(k) || optional.count(k)) << k << " unexpected in " << e;
    EXPECT_TRUE(std::regex_match(e["time"].get<std::string>(), iso)) << e;

    const std::string type = e["type"];
    if (type == "log") {
        EXPECT_TRUE((std::set<std::string>{"log", "warning", "error"}.count(e["level"]))) << e;
        EXPECT_TRUE(e["text"].is_string());
    } else if (type == "state") {
        EXPECT_TRUE((std::set<std::string>{"idle", "connecting", "connected", "reconnecting", "gave up", "closed"}.count(e["state"])))
            << e;
        if (e.contains("attempt")) {
            EXPECT_GT(e["attempt"].get<int>(), 0);
        }
        if (e.contains("cause")) {
            EXPECT_FALSE(e["cause"].get<std::string>().empty());
        }
    } else if (type == "heartbeat") {
        const std::string result = e["result"];
        EXPECT_TRUE((std::set<std::string>{"answered", "late", "timed out", "stale"}.count(result))) << e;
        EXPECT_TRUE(e["id"].is_number_integer());
        EXPECT_EQ(e.contains("ms"), result == "answered" || result == "late") << e;
    } else if (type == "ping") {
        EXPECT_TRUE(e["success"].is_boolean());
        EXPECT_TRUE(e["ms"].is_null() || e["ms"].is_number()) << e;
        EXPECT_TRUE(e["us"].is_null() || e["us"].is_number_integer()) << e;
        if (e["ms"].is_number() && e["us"].is_number()) {
            // One round trip: the microseconds lie within the millisecond they were rounded up to.
            const auto ms = e["ms"].get<int64_t>(), us = e["us"].get<int64_t>();
            EXPECT_LE(us, ms * 1000) << e;
            EXPECT_GE(us, (ms - 1) * 1000) << e;
        }
        EXPECT_EQ(e["status"].get<std::string>().rfind("Ping: ", 0), 0u) << e;
        // A probe of the console always ran one of the two ways.
        EXPECT_TRUE((std::set<std::string>{"system", "engine"}.count(e["method"]))) << e;
    } else if (type == "health") {
        EXPECT_TRUE((std::set<std::string>{"ok", "unresponsive"}.count(e["health"]))) << e;
        EXPECT_GE(e["noEchoSeconds"].get<double>(), 0) << e;
    }
}

}  // namespace

TEST(ImpairedRun, TimedOutEchoesAndOutagesMatchWhatTheSimulatorDid) {
    gc::test::TempDir dir;
    gcsim::SimOptions o;
    o.scenario = gcsim::Scenario::Drop;  // the first link, 2 s after its handshake, before its first heartbeat
    o.afterSeconds = 2.0;
    o.afterCount = 1;
    o.dropEchoPercent = 50;
    o.seed = 5;  // drops two of the first three echoes of the second link
    o.delayMs = 20;
    o.jitterMs = 10;
    gcsim::GatewaySim sim(o);
    sim.Start();

    constexpr double kRunFor = 24;
    const std::vector<std::string> args{"--headless", "--jsonl", "--connect", "SEA", "--endpoint",
                                        "SEA=127.0.0.1:" + std::to_string(sim.Port()), "--reachability", "lan",
                                        "--run-for", std::to_string(kRunFor), "--data-dir", (dir.Path() / "data").string(),
                                        "--stats-json", (dir.Path() / "stats.json").string(), "--export",
                                        (dir.Path() / "bundle").string()};
    eng::ChildProcess p(GC_CONSOLE_EXE, args);
    const auto start = std::chrono::steady_clock::now();
    p.Start();
    // The last 5 s are calm: a heartbeat waits 2 s for its echo, so every dropped echo has timed
    // out in the console before it quits.
    bool calm = false, exited = false;
    while (!(exited = p.WaitForExit(100ms)) && std::chrono::steady_clock::now() - start < 120s) {
        if (!calm && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(kRunFor - 5)) {
            gcsim::SimOptions calmOptions = o;
            calmOptions.scenario = gcsim::Scenario::Accept;
            calmOptions.dropEchoPercent = 0;
            sim.SetOptions(calmOptions);
            calm = true;
        }
    }
    if (!exited) {
        p.Kill();
        FAIL() << "the console did not quit after --run-for";
    }
    ASSERT_TRUE(calm);
    EXPECT_EQ(p.ExitCode(), 0) << p.StandardError();
    const auto counters = sim.Counters();
    int simDrops = 0;
    for (const auto& c : counters.connections)
        if (c.closeReason == "dropped by the drop scenario") ++simDrops;
    ASSERT_EQ(simDrops, 1);
    ASSERT_GE(counters.heartbeatEchoesDropped, 1u) << "the seed drops at least one echo of the second link";

    // Standard output: only JSON lines of the schema.
    const auto out = SplitLines(p.StandardOutput());
    std::vector<nlohmann::json> events;
    for (const auto& line : out) {
        SCOPED_TRACE(line);
        nlohmann::json e;
        ASSERT_NO_THROW(e = nlohmann::json::parse(line));
        checkSchema(e);
        events.push_back(std::move(e));
    }
    int timedOut = 0, answered = 0, reconnecting = 0, connected = 0;
    bool sawStarted = false;
    for (const auto& e : events) {
        if (e["type"] == "heartbeat" && e["result"] == "timed out") ++timedOut;
        if (e["type"] == "heartbeat" && (e["result"] == "answered" || e["result"] == "late")) ++answered;
        if (e["type"] == "state" && e["state"] == "reconnecting" && e.contains("cause")) ++reconnecting;
        if (e["type"] == "state" && e["state"] == "connected") ++connected;
        if (e["type"] == "log" && e["text"].get<std::string>().ends_with("] Debuger started")) sawStarted = true;
    }
    EXPECT_TRUE(sawStarted) << "the first line of the console is an event too";
    EXPECT_EQ(timedOut, static_cast<int>(counters.heartbeatEchoesDropped));
    EXPECT_EQ(reconnecting, simDrops);
    EXPECT_EQ(connected, 2);
    EXPECT_GE(answered, 1);

    // The statistics agree with the events and with the simulator.
    const auto stats = nlohmann::json::parse(gc::test::ReadFile(dir.Path() / "stats.json"));
    const auto& monitor = stats["monitor"];
    EXPECT_EQ(monitor["heartbeat"]["timedOut"], counters.heartbeatEchoesDropped);
    EXPECT_EQ(monitor["heartbeat"]["count"], answered);
    EXPECT_EQ(monitor["outages"]["count"], simDrops);
    EXPECT_EQ(monitor["outages"]["reconnects"], simDrops);
    ASSERT_EQ(monitor["outages"]["list"].size(), 1u);
    EXPECT_GE(monitor["outages"]["list"][0]["reconnectSeconds"].get<double>(), 0.09) << "the reconnect waits 100 ms";
    EXPECT_EQ(monitor["state"], "connected");
    EXPECT_EQ(stats["connectStatus"], "Connected");
    // The loopback pings of the system program, to the microsecond: a few hundredths of a
    // millisecond, no longer the whole millisecond each probe is rounded up to.
    ASSERT_GE(monitor["ping"]["count"].get<int>(), 1);
    EXPECT_LT(monitor["ping"]["mean"].get<double>(), 1.0) << monitor["ping"];
    EXPECT_NEAR(stats["pingAvgUs"].get<double>(), monitor["ping"]["mean"].get<double>() * 1000, 1.0);
    EXPECT_NEAR(stats["pingMaxUs"].get<double>(), monitor["ping"]["max"].get<double>() * 1000, 0.5);

    // The bundle: its timeline is what standard output carried up to the export, line for line.
    const fs::path bundle = dir.Path() / "bundle";
    for (const char* name : {"log.txt", "stats.json", "timeline.jsonl"}) EXPECT_TRUE(fs::is_regular_file(bundle / name)) << name;
    const auto timeline = SplitLines(gc::test::ReadFile(bundle / "timeline.jsonl"));
    ASSERT_LE(timeline.size(), out.size());
    EXPECT_GE(timeline.size() + 3, out.size()) << "at most a few events after the export";
    for (std::size_t i = 0; i < timeline.size(); ++i) ASSERT_EQ(timeline[i], out[i]) << i;
    const auto bundleStats = nlohmann::json::parse(gc::test::ReadFile(bundle / "stats.json"));
    EXPECT_EQ(bundleStats["monitor"]["heartbeat"]["timedOut"], counters.heartbeatEchoesDropped);
    const std::string log = gc::test::ReadFile(bundle / "log.txt");
    EXPECT_NE(log.find("] Connect success>SEA\n"), std::string::npos);
    EXPECT_EQ(log.find("127.0.0.1"), std::string::npos) << "redacted";
}
