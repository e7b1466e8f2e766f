// The metrics endpoint of the executable: scraped by a real Prometheus (a console with --metrics
// against a loopback simulator that drops its first link and a share of the heartbeat echoes,
// Prometheus scraping it every second, and the scraped counters compared with the console's
// statistics at exit); its command line (an empty value, a taken port, IPv6); and idle clients
// that neither delay a scrape nor stay past the head deadline.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "App/basic_auth.hpp"
#include "Engine/platform/process.hpp"
#include "Tools/gateway-sim/gateway_sim.hpp"
#include "tests/app/http_get.hpp"
#include "tests/app/tls_client.hpp"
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

// A headless console serving --metrics at `address` without --connect, started and waited for
// until it printed its metrics URL; null (with a failure added) when it did not.
struct ServingConsole {
    std::unique_ptr<eng::ChildProcess> process;
    int port = 0;
};
ServingConsole startServing(const gc::test::TempDir& dir, const std::string& address, const std::string& urlHost,
                            const std::vector<std::string>& extra = {}, const std::string& scheme = "http") {
    ServingConsole c;
    std::vector<std::string> args{"--headless", "--reachability", "lan", "--run-for", "60", "--data-dir",
                                  (dir.Path() / "data").string(), "--metrics", address};
    args.insert(args.end(), extra.begin(), extra.end());
    c.process = std::make_unique<eng::ChildProcess>(GC_CONSOLE_EXE, args);
    c.process->Start();
    const std::regex listening("metrics on " + scheme + "://" + urlHost + R"(:(\d+)/metrics)");
    const auto start = std::chrono::steady_clock::now();
    std::smatch match;
    while (!std::regex_search(c.process->StandardError(), match, listening)) {
        if (c.process->WaitForExit(50ms) || std::chrono::steady_clock::now() - start > 30s) {
            ADD_FAILURE() << "no metrics URL: " << c.process->StandardError();
            return {};
        }
    }
    c.port = std::stoi(match[1]);
    return c;
}

// SIGTERM, then a clean exit within 10 s.
void stopServing(ServingConsole& c) {
    kill(c.process->Pid(), SIGTERM);
    if (!c.process->WaitForExit(10s)) {
        c.process->Kill();
        ADD_FAILURE() << "the console did not quit on SIGTERM";
    }
    EXPECT_EQ(c.process->ExitCode(), 0) << c.process->StandardError();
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

TEST(MetricsCommandLine, AnEmptyValueATakenPortAndIpv6) {
    gc::test::TempDir dir;
    const auto run = [&](const std::string& address) {
        eng::ChildProcess p(GC_CONSOLE_EXE, std::vector<std::string>{"--headless", "--run-for", "5", "--data-dir",
                                                                     (dir.Path() / "data").string(), "--metrics", address});
        p.Start();
        if (!p.WaitForExit(30s)) {
            p.Kill();
            ADD_FAILURE() << "still running: " << address;
        }
        return std::make_pair(p.ExitCode(), p.StandardError());
    };
    const auto [emptyCode, emptyErr] = run("");
    EXPECT_EQ(emptyCode, 2);
    EXPECT_EQ(emptyErr, "gateway-console: --metrics needs a value, not ''\n");

    uint16_t taken = 0;
    const int listener = gc::test::ListenOnLoopback(4, taken, "the taken port");
    const auto [takenCode, takenErr] = run("127.0.0.1:" + std::to_string(taken));
    close(listener);
    EXPECT_EQ(takenCode, 1);
    EXPECT_NE(takenErr.find("gateway-console: cannot serve metrics on 127.0.0.1:" + std::to_string(taken) +
                            ": Address already in use\n"),
              std::string::npos)
        << takenErr;

    if (!gc::test::HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
    auto console = startServing(dir, "[::1]:0", R"(\[::1\])");
    ASSERT_TRUE(console.process);
    const auto get = gc::test::HttpExchange("::1", console.port, "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(get.body.find("gateway_console_build_info{version=\""), std::string::npos) << get.body;
    EXPECT_EQ(get.body.find("gateway_console_link_up"), std::string::npos) << "no --connect: no endpoint watched";
    EXPECT_EQ(get.body.find("endpoint="), std::string::npos);
    const auto head = gc::test::HttpExchange("::1", console.port, "HEAD /metrics HTTP/1.0\r\n\r\n", 0, 5s, true);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    // The process_* figures (CPU time, memory, descriptors) move between the two scrapes, and
    // their digits with them: the lengths agree up to those.
    const long headLength = std::atol(head.Header("Content-Length").c_str()),
               getLength = std::atol(get.Header("Content-Length").c_str());
    EXPECT_GT(headLength, 0);
    EXPECT_LT(std::labs(headLength - getLength), 64) << head.head << get.head;
    stopServing(console);
}

TEST(MetricsIdleClients, NeitherDelayAScrapeNorStayPastTheHeadDeadline) {
    gc::test::TempDir dir;
    auto console = startServing(dir, "127.0.0.1:0", R"(127\.0\.0\.1)");
    ASSERT_TRUE(console.process);
    // 50 that send nothing and 50 that send half a request: with a thread per connection they
    // would hold the scrape up for as long as they waited.
    std::vector<int> fds;
    std::vector<std::chrono::steady_clock::time_point> connected;
    const std::string half = "GET /metrics HTTP/1.1\r\nHost: 127.0";
    for (int i = 0; i < 100; ++i) {
        const int fd = gc::test::ConnectTcp("127.0.0.1", console.port);
        ASSERT_GE(fd, 0);
        connected.push_back(std::chrono::steady_clock::now());
        fds.push_back(fd);
        if (i % 2 == 1) send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    }
    const auto before = std::chrono::steady_clock::now();
    const auto scrape = gc::test::HttpExchange("127.0.0.1", console.port, "GET /metrics HTTP/1.0\r\n\r\n", 0, 1s);
    EXPECT_EQ(scrape.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

    // The server closes each at its head deadline, 5 s after it took it.
    for (std::size_t i = 0; i < fds.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        std::string ignored;
        EXPECT_TRUE(gc::test::ReadUntilClosed(fds[i], ignored, connected[i] + 6500ms)) << "open 6.5 s on";
        const auto after = std::chrono::steady_clock::now() - connected[i];
        EXPECT_GE(after, 4950ms);
        EXPECT_LE(after, 6500ms);
        close(fds[i]);
    }
    stopServing(console);
}

// --web-config and --histogram-buckets on the command line: what is refused with exit code 2 and
// the line that says why, before anything is served.
TEST(MetricsCommandLine, WebConfigAndBucketsAreCheckedAtStart) {
    gc::test::TempDir dir;
    const std::string web = (dir.Path() / "web.yml").string();
    std::ofstream(web) << "tls_server_config:\n  cert_file: none.crt\n  key_file: none.key\n";
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--web-config", web}, "gateway-console: --web-config is for the metrics endpoint (add --metrics HOST:PORT)\n"},
        {{"--metrics", "127.0.0.1:0", "--web-config", web},
         "gateway-console: --web-config " + web + ": cannot read the certificate " + (dir.Path() / "none.crt").string() +
             ": No such file or directory\n"},
        {{"--metrics", "127.0.0.1:0", "--histogram-buckets", "0.1,0.01"},
         "gateway-console: --histogram-buckets '0.1,0.01': bounds must be strictly increasing: 0.01 follows a bound at "
         "least as large\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args{"--headless", "--run-for", "5", "--data-dir", (dir.Path() / "data").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        eng::ChildProcess p(GC_CONSOLE_EXE, args);
        p.Start();
        if (!p.WaitForExit(30s)) {
            p.Kill();
            ADD_FAILURE() << "still running";
        }
        EXPECT_EQ(p.ExitCode(), 2);
        EXPECT_EQ(p.StandardError(), c.says);
    }
}

// The console behind TLS and basic auth: https in its line, /-/ready once it runs, the page with
// the process's series, nothing without the password.
TEST(MetricsCommandLine, ServesHttpsWithBasicAuth) {
    gc::test::TempDir dir;
    gc::test::MakeSelfSignedCertificate(dir.Path(), "probe");
    const std::string web = (dir.Path() / "web.yml").string();
    std::ofstream(web) << "tls_server_config:\n  cert_file: probe.crt\n  key_file: probe.key\nbasic_auth_users:\n  prom: "
                       << app::BcryptHash("Sw0rdfish-7", 4) << "\n";
    auto console = startServing(dir, "127.0.0.1:0", R"(127\.0\.0\.1)",
                                {"--web-config", web, "--histogram-buckets", "0.001,0.01,0.1"}, "https");
    ASSERT_TRUE(console.process);
    const std::string ca = (dir.Path() / "probe.crt").string();
    const std::string auth = "Authorization: Basic cHJvbTpTdzByZGZpc2gtNw==\r\n";  // prom:Sw0rdfish-7
    const auto https = [&](const std::string& path, const std::string& headers) {
        return gc::test::HttpsExchange("127.0.0.1", console.port, "GET " + path + " HTTP/1.0\r\n" + headers + "\r\n", ca)
            .response;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (https("/-/ready", auth).status != 200 && std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 20);
    EXPECT_EQ(https("/-/ready", auth).status, 200);
    EXPECT_EQ(https("/-/healthy", "").status, 401);
    const auto page = https("/metrics", auth);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("\nprocess_open_fds "), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("gateway_console_build_info{version=\""), std::string::npos) << page.body;
    EXPECT_EQ(gc::test::HttpExchange("127.0.0.1", console.port, "GET /metrics HTTP/1.0\r\n\r\n", 0, 3s).status, 0)
        << "plain HTTP on the TLS port";
    stopServing(console);
    EXPECT_EQ(console.process->StandardError().find("Sw0rdfish"), std::string::npos) << console.process->StandardError();
}
