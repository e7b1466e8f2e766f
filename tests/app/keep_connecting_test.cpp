// A headless console asks for its link again after the link gave up or was closed: the pauses,
// a gateway that comes back after each way of failing, and the downtime figures across it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "App/connect_retry.hpp"
#include "Engine/platform/process.hpp"
#include "Tools/gateway-sim/gateway_sim.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

// The console's stamps ("[HH:mm:ss.fff] text") of the lines holding `what`, in seconds of the day.
std::vector<double> stampsOf(const std::string& out, const std::string& what) {
    std::vector<double> at;
    const std::regex line(R"(\[(\d\d):(\d\d):(\d\d)\.(\d{3})\] ([^\n]*))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        if (m[5].str().find(what) == std::string::npos) continue;
        at.push_back(std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stoi(m[3]) + std::stoi(m[4]) / 1000.0);
    }
    return at;
}

// The console, headless, watching SEA at 127.0.0.1:port until stopped.
class Probe {
public:
    Probe(const gc::test::TempDir& dir, int port, std::vector<std::string> extra = {})
        : stats_((dir.Path() / "stats.json").string()),
          process_(GC_CONSOLE_EXE, [&] {
              std::vector<std::string> args{"--headless", "--connect", "SEA", "--endpoint",
                                            "SEA=127.0.0.1:" + std::to_string(port), "--reachability", "lan",
                                            "--data-dir", dir.Str(), "--stats-json", stats_, "--no-redact"};
              args.insert(args.end(), extra.begin(), extra.end());
              return args;
          }()) {
        process_.Start();
    }
    ~Probe() {
        if (!process_.HasExited()) process_.Kill();
    }
    // Waits until standard output holds `what` `times` times; false after `limit`.
    bool WaitFor(const std::string& what, int times, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (count(process_.StandardOutput(), what) < times) {
            if (Clock::now() >= deadline || process_.HasExited()) return false;
            process_.WaitForExit(20ms);
        }
        return true;
    }
    // SIGTERM, then the statistics written at exit.
    nlohmann::json Stop() {
        ::kill(process_.Pid(), SIGTERM);
        EXPECT_TRUE(process_.WaitForExit(15s));
        EXPECT_EQ(process_.ExitCode(), 0) << process_.StandardError();
        const auto text = gc::test::ReadFile(stats_);
        return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
    }
    const std::string& Out() const { return process_.StandardOutput(); }
    eng::ChildProcess& Process() { return process_; }

private:
    std::string stats_;
    eng::ChildProcess process_;
};

}  // namespace

TEST(KeepConnecting, PausesDoubleFromOneSecondUpToSixtyWithinTheirJitter) {
    const app::ConnectRetryOptions o;
    struct Case {
        int n;
        double u;
        long long wantMs;
    } cases[] = {
        {1, 0.5, 1000}, {1, 0.0, 1000},  {1, 1.0, 1200},  // never below the first pause
        {2, 0.5, 2000}, {2, 0.0, 1600},  {2, 1.0, 2400},  {3, 0.5, 4000},  {6, 0.5, 32000},
        {7, 0.5, 60000}, {7, 0.0, 48000}, {7, 1.0, 60000}, {40, 0.5, 60000}, {1000, 1.0, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << " u " << c.u);
        EXPECT_EQ(app::ConnectRetryPause(c.n, c.u, o).count(), c.wantMs);
    }
}

// A refusing gateway ends each request at once: the requests follow one another at the pauses
// they announce, 1 s and then 2 s (each within its jitter), and the link counts as down from the
// first request on, with no outage.
TEST(KeepConnecting, ARefusedRequestIsMadeAgainAfterTheAnnouncedPauses) {
    gcsim::SimOptions o;
    o.scenario = gcsim::Scenario::Refuse;
    gcsim::GatewaySim sim(o);
    sim.Start();
    gc::test::TempDir dir;
    Probe probe(dir, sim.Port());
    ASSERT_TRUE(probe.WaitFor("] Connecting server>SEA\n", 3, 20s)) << probe.Out();
    const auto stats = probe.Stop();
    const std::string out = probe.Out();

    const auto requests = stampsOf(out, "Connecting server>SEA");
    const auto announced = stampsOf(out, "Connect again>SEA in ");
    ASSERT_GE(requests.size(), 3u) << out;
    ASSERT_GE(announced.size(), 2u) << out;
    const std::regex again(R"(Connect again>SEA in (\d+\.\d) s \(request (\d+)\))");
    std::vector<std::pair<double, int>> said;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), again); it != std::sregex_iterator(); ++it)
        said.emplace_back(std::stod((*it)[1]), std::stoi((*it)[2]));
    ASSERT_GE(said.size(), 2u);
    const double bounds[2][2] = {{1.0, 1.2}, {1.6, 2.4}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(said[i].second, static_cast<int>(i) + 2) << "the request's number";
        EXPECT_GE(said[i].first, bounds[i][0] - 0.05);
        EXPECT_LE(said[i].first, bounds[i][1] + 0.05);
        // The request follows its announcement by the pause it announced (a frame or a few late).
        const double gap = requests[i + 1] - announced[i];
        EXPECT_GE(gap, said[i].first - 0.06);
        EXPECT_LE(gap, said[i].first + 0.35);
    }
    // One refusal per request (the last one's may still be on its way at the stop).
    EXPECT_GE(count(out, "connect server failed..."), static_cast<int>(requests.size()) - 1);
    EXPECT_LE(count(out, "connect server failed..."), static_cast<int>(requests.size()));

    const auto& m = stats["monitor"];
    EXPECT_EQ(m["connect"]["requests"].get<int>(), static_cast<int>(requests.size()));
    EXPECT_FALSE(m["connect"]["everConnected"].get<bool>());
    EXPECT_EQ(m["outages"]["count"], 0) << "outages are drops of a connected link";
    const double down = m["outages"]["startupDowntimeSeconds"].get<double>();
    EXPECT_GE(down, requests.back() - requests.front()) << "down from the first request to the end";
    EXPECT_LE(down, requests.back() - requests.front() + 2.5);
    EXPECT_DOUBLE_EQ(m["outages"]["totalDowntimeSeconds"].get<double>(), down);
}

// Each way of losing the link, then a gateway that accepts on the same port: the console finds
// it without a restart, and the figures say how long the link was down.
TEST(KeepConnecting, AGatewayThatComesBackIsFoundWhateverTheLinkWentDownFor) {
    enum class Way { Refused, Silent, NothingListening, DroppedAndGone };
    struct Case {
        const char* name;
        Way way;
    } cases[] = {{"refused", Way::Refused},
                 {"silent", Way::Silent},
                 {"nothing listening", Way::NothingListening},
                 {"dropped, gateway gone", Way::DroppedAndGone}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gcsim::SimOptions o;
        if (c.way == Way::Refused) o.scenario = gcsim::Scenario::Refuse;
        if (c.way == Way::Silent) o.scenario = gcsim::Scenario::Silent;
        gcsim::GatewaySim sim(o);
        sim.Start();
        const int port = sim.Port();
        if (c.way == Way::NothingListening) sim.Stop();
        gc::test::TempDir dir;
        Probe probe(dir, port);

        Clock::time_point gone{};
        if (c.way == Way::DroppedAndGone) {
            ASSERT_TRUE(probe.WaitFor("] Connect success>SEA\n", 1, 15s)) << probe.Out();
            sim.Stop();
            gone = Clock::now();
        }
        // Silent: five attempts of 5 s and 3 s with their waits, about 21 s, before it gives up.
        ASSERT_TRUE(probe.WaitFor("Connect again>SEA in ", 1, 40s)) << probe.Out();
        EXPECT_EQ(count(probe.Out(), "] Connecting server>SEA\n"), 1) << "no new request before the pause";
        gcsim::SimOptions back;
        back.port = static_cast<std::uint16_t>(port);
        if (sim.Running()) {
            sim.SetOptions(back);
        } else {
            sim.SetOptions(back);
            sim.Start();
        }
        const auto up = Clock::now();
        const int successes = c.way == Way::DroppedAndGone ? 2 : 1;
        ASSERT_TRUE(probe.WaitFor("] Connect success>SEA\n", successes, 10s)) << probe.Out();
        const auto found = Clock::now();
        EXPECT_LT(found - up, 2s) << "the first pause is 1 to 1.2 s";
        EXPECT_EQ(count(probe.Out(), "] Connecting server>SEA\n"), 2) << probe.Out();
        const auto stats = probe.Stop();

        const auto& m = stats["monitor"];
        EXPECT_EQ(m["state"], "connected");
        EXPECT_EQ(m["connect"]["requests"], 2);
        EXPECT_TRUE(m["connect"]["everConnected"].get<bool>());
        const auto& outages = m["outages"];
        if (c.way == Way::DroppedAndGone) {
            EXPECT_EQ(outages["count"], 1);
            EXPECT_EQ(outages["reconnects"], 1);
            EXPECT_DOUBLE_EQ(outages["startupDowntimeSeconds"].get<double>(), 0);
            const double down = outages["list"][0]["reconnectSeconds"].get<double>();
            EXPECT_GE(down, std::chrono::duration<double>(up - gone).count() - 0.2) << "counted on after it gave up";
            EXPECT_LE(down, std::chrono::duration<double>(found - gone).count() + 0.2);
            EXPECT_NEAR(outages["totalDowntimeSeconds"].get<double>(), down, 1e-3);
        } else {
            EXPECT_EQ(outages["count"], 0);
            const double down = outages["startupDowntimeSeconds"].get<double>();
            EXPECT_GT(down, 1.0);
            EXPECT_NEAR(outages["totalDowntimeSeconds"].get<double>(), down, 1e-3);
        }
    }
}

// --connect-once keeps the single request: the link that gave up stays down.
TEST(KeepConnecting, ConnectOnceMakesOneRequest) {
    gcsim::SimOptions o;
    o.scenario = gcsim::Scenario::Refuse;
    gcsim::GatewaySim sim(o);
    sim.Start();
    gc::test::TempDir dir;
    Probe probe(dir, sim.Port(), {"--connect-once", "--run-for", "3"});
    ASSERT_TRUE(probe.Process().WaitForExit(20s));
    EXPECT_EQ(count(probe.Out(), "] Connecting server>SEA\n"), 1);
    EXPECT_EQ(count(probe.Out(), "Connect again>"), 0);
    EXPECT_EQ(sim.Counters().connectionsAccepted, 1u);
}
