// --fail-if on the executable: a violated gate ends a run with code 3 and its line, the gates and
// their results are in the statistics JSON, a gate over a statistic without samples fails, and a
// malformed one stops start-up with code 2.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Engine/platform/process.hpp"
#include "Tools/gateway-sim/gateway_sim.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;

TEST(FailIfRun, AViolatedGateEndsTheRunWithCode3AndItsLine) {
    gc::test::TempDir dir;
    // One simulator serves both runs. Its port is read after Start() and handed to the console
    // through --endpoint.
    gcsim::GatewaySim sim;
    sim.Start();
    // The first run has three gates that must hold and ends with code 0; the second adds two that
    // must be violated.
    for (const bool violated : {false, true}) {
        SCOPED_TRACE(violated);
        std::vector<std::string> args{"--headless", "--connect", "SEA", "--endpoint", "SEA=127.0.0.1:" + std::to_string(sim.Port()),
                                      "--reachability", "lan", "--run-for", "4", "--data-dir", (dir.Path() / "data").string(),
                                      "--stats-json", (dir.Path() / "stats.json").string(), "--fail-if", "state!=connected",
                                      "--fail-if", "outages > 0", "--fail-if", "heartbeat.timedOut>0"};
        // A gate names the condition that fails the run. A 4 second run is expected to stay below
        // 100 heartbeats, and a loss percentage is at least 0, so both conditions come true.
        if (violated) args.insert(args.end(), {"--fail-if", "heartbeat.count<100", "--fail-if", "ping.loss>=0%"});
        eng::ChildProcess p(GC_CONSOLE_EXE, args);
        p.Start();
        ASSERT_TRUE(p.WaitForExit(60s));
        // Both runs write this same path, so it is read only after the process has exited and
        // before the next run replaces it.
        const auto stats = nlohmann::json::parse(gc::test::ReadFile(dir.Path() / "stats.json"));
        SCOPED_TRACE(p.StandardError());
        ASSERT_EQ(stats["monitor"]["state"], "connected");
        const auto& checks = stats["checks"];
        ASSERT_EQ(checks.size(), violated ? 5u : 3u) << checks;
        // The whole object is compared, so a state or count gate must have no unit member. The
        // next gate was typed with spaces and comes back without them.
        EXPECT_EQ(checks[0], (nlohmann::json{{"gate", "state!=connected"}, {"value", "connected"}, {"passed", true}}));
        EXPECT_EQ(checks[1], (nlohmann::json{{"gate", "outages>0"}, {"value", 0}, {"passed", true}}));
        EXPECT_EQ(checks[2]["passed"], true);
        if (!violated) {
            EXPECT_EQ(p.ExitCode(), 0);
            EXPECT_EQ(p.StandardError().find("fail-if"), std::string::npos);
            continue;
        }
        EXPECT_EQ(p.ExitCode(), 3);
        // The number of heartbeats depends on timing, so the expected value is taken from the same
        // JSON rather than fixed.
        const int heartbeats = stats["monitor"]["heartbeat"]["count"];
        EXPECT_EQ(checks[3], (nlohmann::json{{"gate", "heartbeat.count<100"}, {"value", heartbeats}, {"passed", false}}));
        EXPECT_EQ(checks[4]["passed"], false);
        EXPECT_NE(p.StandardError().find("fail-if heartbeat.count<100: " + std::to_string(heartbeats) + "\n"), std::string::npos);
        EXPECT_NE(p.StandardError().find("fail-if ping.loss>=0%: "), std::string::npos);
        EXPECT_EQ(p.StandardError().find("fail-if state"), std::string::npos) << "only violated gates are printed";
    }
}

// A gateway that accepts the link but never echoes a heartbeat: the round trips have no samples,
// so a gate over them fails the run instead of passing on the empty figure.
TEST(FailIfRun, AGateOverRoundTripsOfAGatewayThatNeverEchoesFails) {
    gc::test::TempDir dir;
    gcsim::SimOptions options;
    options.scenario = gcsim::Scenario::NoHeartEcho;
    gcsim::GatewaySim sim(options);
    sim.Start();
    eng::ChildProcess p(GC_CONSOLE_EXE,
                        std::vector<std::string>{"--headless", "--connect", "SEA", "--endpoint", "SEA=127.0.0.1:" + std::to_string(sim.Port()),
                                                 "--reachability", "lan", "--run-for", "4", "--data-dir", (dir.Path() / "data").string(),
                                                 "--stats-json", (dir.Path() / "stats.json").string(), "--fail-if",
                                                 "heartbeat.p95>50ms", "--fail-if", "outages>0"});
    p.Start();
    ASSERT_TRUE(p.WaitForExit(60s));
    SCOPED_TRACE(p.StandardError());
    EXPECT_EQ(p.ExitCode(), 3);
    EXPECT_NE(p.StandardError().find("fail-if heartbeat.p95>50ms: no samples (no heartbeat answered)\n"), std::string::npos);
    const auto stats = nlohmann::json::parse(gc::test::ReadFile(dir.Path() / "stats.json"));
    ASSERT_EQ(stats["monitor"]["state"], "connected");
    ASSERT_EQ(stats["monitor"]["heartbeat"]["count"], 0);
    EXPECT_EQ(stats["checks"], (nlohmann::json{{{"gate", "heartbeat.p95>50ms"}, {"value", nullptr}, {"unit", "ms"},
                                                {"reason", "no samples"}, {"passed", false}},
                                               {{"gate", "outages>0"}, {"value", 0}, {"passed", true}}}));
}

TEST(FailIfRun, AMalformedGateStopsStartUpWithCode2NamingIt) {
    gc::test::TempDir dir;
    // The first gate is well formed and the second lacks its percent sign, so the message has to
    // pick out the right one.
    eng::ChildProcess p(GC_CONSOLE_EXE, std::vector<std::string>{"--headless", "--data-dir", dir.Str(), "--fail-if",
                                                                 "outages>0", "--fail-if", "ping.loss>1"});
    p.Start();
    ASSERT_TRUE(p.WaitForExit(10s));
    EXPECT_EQ(p.ExitCode(), 2);
    EXPECT_NE(p.StandardError().find("--fail-if 'ping.loss>1': ping.loss is a percentage"), std::string::npos)
        << p.StandardError();
    EXPECT_EQ(p.StandardOutput(), "") << "nothing started";
}
