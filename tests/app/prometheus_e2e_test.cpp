// The metrics endpoint scraped by a real Prometheus: a console with --metrics against a loopback
// simulator that drops its first link and a share of the heartbeat echoes, Prometheus scraping it
// every second, and the scraped counters compared with the console's statistics at exit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "Engine/platform/process.hpp"
#include "Tools/gateway-sim/gateway_sim.hpp"
#include "tests/app/http_get.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;

namespace {

// A port no one listens on right now (bound and released: free until someone else takes it).
int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string urlEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The vector result of an instant query ("result" of a successful answer); null when none.
nlohmann::json query(int port, const std::string& expr) {
    const auto r = gc::test::HttpGet(port, "/api/v1/query?query=" + urlEncode(expr));
    if (r.status != 200) return nullptr;
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") return nullptr;
    return j["data"]["result"];
}

// The one sample of a query answering with one series; -1 when the answer is not that.
double single(int port, const std::string& expr, nlohmann::json* labels = nullptr) {
    const auto result = query(port, expr);
    if (!result.is_array() || result.size() != 1) return -1;
    if (labels) *labels = result[0]["metric"];
    return std::stod(result[0]["value"][1].get<std::string>());
}

}  // namespace

TEST(PrometheusScrape, ScrapedCountersEqualTheStatisticsAtExit) {
#ifndef GC_PROMETHEUS_EXE
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus): the scrape cannot be tested";
#else
    {
        eng::ChildProcess version(GC_PROMETHEUS_EXE, std::vector<std::string>{"--version"});
        try {
            version.Start();
        } catch (const eng::ProcessStartError& e) {
            GTEST_SKIP() << "prometheus cannot run here: " << e.what();
        }
        if (!version.WaitForExit(30s)) {
            version.Kill();
            GTEST_SKIP() << "prometheus --version did not answer within 30 s";
        }
        if (version.ExitCode() != 0) GTEST_SKIP() << "prometheus cannot run here: " << version.StandardError();
    }

    gc::test::TempDir dir;
    gcsim::SimOptions o;
    o.scenario = gcsim::Scenario::Drop;  // the first link, 2 s after its handshake
    o.afterSeconds = 2.0;
    o.afterCount = 1;
    o.dropEchoPercent = 50;
    o.seed = 5;  // drops two of the first three echoes of the second link
    gcsim::GatewaySim sim(o);
    sim.Start();

    constexpr double kRunFor = 22;
    constexpr double kStopSimAt = kRunFor - 7;  // then no counter compared moves: the link is down for good
    eng::ChildProcess console(GC_CONSOLE_EXE,
                              std::vector<std::string>{"--headless", "--connect", "SEA", "--endpoint",
                                                       "SEA=127.0.0.1:" + std::to_string(sim.Port()), "--reachability", "lan",
                                                       "--run-for", std::to_string(kRunFor), "--data-dir",
                                                       (dir.Path() / "data").string(), "--stats-json",
                                                       (dir.Path() / "stats.json").string(), "--metrics", "127.0.0.1:0"});
    const auto start = std::chrono::steady_clock::now();
    console.Start();
    static const std::regex listening(R"(metrics on http://127\.0\.0\.1:(\d+)/metrics)");
    std::smatch match;
    while (!std::regex_search(console.StandardError(), match, listening)) {
        ASSERT_FALSE(console.WaitForExit(50ms)) << "the console quit: " << console.StandardError();
        ASSERT_LT(std::chrono::steady_clock::now() - start, 30s) << console.StandardError();
    }
    const int metricsPort = std::stoi(match[1]);

    const int port = freeLoopbackPort();
    ASSERT_GT(port, 0);
    {
        std::ofstream config(dir.Path() / "prometheus.yml");
        config << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                  "scrape_configs:\n  - job_name: gateway-console\n    static_configs:\n"
                  "      - targets: ['127.0.0.1:"
               << metricsPort << "']\n";
    }
    eng::ChildProcess prometheus(GC_PROMETHEUS_EXE,
                                 std::vector<std::string>{"--config.file=" + (dir.Path() / "prometheus.yml").string(),
                                                          "--storage.tsdb.path=" + (dir.Path() / "tsdb").string(),
                                                          "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                                          "--log.level=warn"});
    prometheus.Start();

    bool stopped = false;
    while (!console.WaitForExit(100ms)) {
        ASSERT_FALSE(prometheus.WaitForExit(0ms)) << "prometheus quit: " << prometheus.StandardError();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!stopped && elapsed >= std::chrono::duration<double>(kStopSimAt)) {
            sim.Stop();
            stopped = true;
        }
        if (elapsed > 120s) {
            console.Kill();
            FAIL() << "the console did not quit after --run-for";
        }
    }
    ASSERT_TRUE(stopped);
    ASSERT_EQ(console.ExitCode(), 0) << console.StandardError();
    const auto stats = nlohmann::json::parse(gc::test::ReadFile(dir.Path() / "stats.json"));
    const auto& monitor = stats["monitor"];
    SCOPED_TRACE(monitor.dump());
    ASSERT_GE(monitor["heartbeat"]["timedOut"].get<int>(), 1) << "the seed drops echoes of the second link";
    ASSERT_EQ(monitor["outages"]["count"].get<int>(), 2) << "the scenario's drop and the simulator's stop";
    ASSERT_EQ(monitor["outages"]["reconnects"].get<int>(), 1);

    // A few scrapes, the last ones after every counter compared had settled.
    const auto scrapes = single(port, "count_over_time(up{job=\"gateway-console\"}[5m])");
    ASSERT_GE(scrapes, 5) << prometheus.StandardError();
    ASSERT_GE(single(port, "sum_over_time(up{job=\"gateway-console\"}[5m])"), 5);

    // The last scraped values (range selectors skip the staleness marks after the console quit).
    const auto last = [&](const std::string& series, nlohmann::json* labels = nullptr) {
        return single(port, "last_over_time(" + series + "[5m])", labels);
    };
    nlohmann::json labels;
    const double answered = last("gateway_console_heartbeats_total{result=\"answered\"}", &labels);
    EXPECT_EQ(labels["endpoint"], "SEA");
    EXPECT_EQ(labels["instance"], "127.0.0.1:" + std::to_string(metricsPort));
    EXPECT_EQ(answered + last("gateway_console_heartbeats_total{result=\"late\"}"), monitor["heartbeat"]["count"].get<double>());
    EXPECT_EQ(last("gateway_console_heartbeat_rtt_seconds_count"), monitor["heartbeat"]["count"].get<double>());
    EXPECT_EQ(last("gateway_console_heartbeats_total{result=\"timed_out\"}"), monitor["heartbeat"]["timedOut"].get<double>());
    EXPECT_EQ(last("gateway_console_heartbeats_total{result=\"stale\"}"), monitor["heartbeat"]["stale"].get<double>());
    EXPECT_EQ(last("gateway_console_outages_total"), monitor["outages"]["count"].get<double>());
    EXPECT_EQ(last("gateway_console_reconnects_total"), monitor["outages"]["reconnects"].get<double>());
    EXPECT_EQ(last("gateway_console_link_up"), 0) << "down since the simulator stopped";
    EXPECT_EQ(single(port, "count(last_over_time(gateway_console_build_info[5m]))"), 1);

    // No series names a host or an address.
    const auto all = query(port, "{__name__=~\"gateway_console_.+\"}[5m]");
    ASSERT_TRUE(all.is_array());
    for (const auto& s : all) {
        for (const auto& [k, v] : s["metric"].items()) {
            if (k == "instance") continue;  // Prometheus's own label: the target it scraped
            EXPECT_EQ(v.get<std::string>().find("127.0.0.1"), std::string::npos) << s["metric"];
        }
    }
    prometheus.Kill();
#endif
}
