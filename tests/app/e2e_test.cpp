// The gateway-console executable, headless, against loopback simulators: standard output, the
// day's log file and the statistics export.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Engine/platform/process.hpp"
#include "Tools/gateway-sim/gateway_sim.hpp"
#include "tests/ping/stand_in.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;

namespace {

// Starts the built console as a child process and judges it from outside, by its exit code, its
// two output streams and the files it leaves in a temporary directory. The link tests first start
// a simulator, since its port goes into the console's arguments, then compare what the console
// printed with what the simulator counted. Most of them go through one helper that waits for the
// exit and gathers the results; the signal test drives the process itself because it must act
// while the console is alive. The command-line tests need no gateway: they check refusals, output
// destinations and help text.
struct RunResult {
    int exitCode = -1;
    std::string out, err, logFile;
    // Stays null when the statistics text is empty. The tests hold their result as const, so
    // looking up a key in a null value throws and the test fails instead of comparing against a
    // made-up default.
    nlohmann::json stats;
};

// Counts matches that do not overlap: each search resumes behind the previous match, so "aa" is
// found twice in "aaaa". `what` must not be empty, because an empty text matches without moving
// the position on. Callers include "] " and "\n" where they need the whole message of a line
// rather than a part of a longer one.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

// googletest builds a new fixture object for each test, so every test gets its own directory, and
// the log, settings and statistics read back come from that test's console alone.
class ConsoleRun : public ::testing::Test {
protected:
    // Runs the console for `seconds` against 127.0.0.1:port as SEA, connecting at start-up.
    RunResult run(int port, double seconds, std::vector<std::string> extra = {}) {
        // The durations go out through std::to_string, which writes six decimals: 7 becomes
        // "7.000000".
        std::vector<std::string> args{"--headless", "--connect", "SEA", "--endpoint", "SEA=127.0.0.1:" + std::to_string(port),
                                      "--reachability", "lan", "--run-for", std::to_string(seconds), "--data-dir",
                                      dir.Str(), "--stats-json", (dir.Path() / "stats.json").string(), "--no-redact"};
        args.insert(args.end(), extra.begin(), extra.end());
        eng::ChildProcess p(GC_CONSOLE_EXE, args);
        p.Start();
        RunResult r;
        // The limit is the requested run time plus 30 s for start-up and shutdown, so a 7 s run is
        // given 37 s.
        if (!p.WaitForExit(std::chrono::milliseconds(static_cast<int>(seconds * 1000)) + 30s)) {
            p.Kill();
            // A non-fatal failure, since googletest's fatal assertions can only be used in
            // functions returning void. The helper goes on after the kill and still collects the
            // output, which helps to explain the hang.
            ADD_FAILURE() << "the console did not quit after --run-for";
        }
        r.exitCode = p.ExitCode();
        r.out = p.StandardOutput();
        r.err = p.StandardError();
        // Each file replaces the text of the one before it, and the iteration order is
        // unspecified, so this relies on the run leaving a single day file. A missing logs
        // directory throws here and fails the test.
        for (auto& e : std::filesystem::directory_iterator(dir.Path() / "logs")) r.logFile = gc::test::ReadFile(e.path());
        const auto statsText = gc::test::ReadFile(dir.Path() / "stats.json");
        if (!statsText.empty()) r.stats = nlohmann::json::parse(statsText);
        return r;
    }
    gc::test::TempDir dir;
};

}  // namespace

TEST_F(ConsoleRun, AcceptingGatewayGivesALiveLinkWithHeartbeatsAndPings) {
    gcsim::GatewaySim sim;
    sim.Start();
    const RunResult r = run(sim.Port(), 7);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // An exact count, not a mere search, so a line printed twice fails as well as a missing one.
    EXPECT_EQ(count(r.out, "] Debuger started\n"), 1);
    EXPECT_EQ(count(r.out, "] Connecting server>SEA\n"), 1);
    EXPECT_EQ(count(r.out, "] Connect success>SEA\n"), 1);
    EXPECT_GE(count(r.out, "heartbeat latency:"), 1) << "a heartbeat within 7 s (one about every 5 s, the first at 3 s)";
    EXPECT_NE(r.out.find("== connect status: Connected"), std::string::npos);
    EXPECT_NE(r.out.find("sent:1 recv:"), std::string::npos) << "the statistics label is printed when it changes";
    // The day file has every line, tagged, in the file format.
    EXPECT_TRUE(std::regex_search(r.logFile, std::regex("\r\nlog-\\d{1,2}:\\d{1,2}:\\d{1,2}: \\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] Connect success>SEA")));
    // rfind with position 0 can match only at the very start, which makes this a prefix test; an
    // empty log gives npos and fails.
    EXPECT_EQ(r.logFile.rfind("\r\n", 0), 0u) << "a day file begins with a line break";
    EXPECT_EQ(r.stats["connectStatus"], "Connected");
    EXPECT_GE(r.stats["pingSent"].get<int>(), 1);
    EXPECT_GE(r.stats["heartbeat"]["count"].get<int>(), 1);
    EXPECT_GT(r.stats["heartbeat"]["meanMs"].get<double>(), 0.0);
    // One accepted handshake over the whole run also means that the link held and the console did
    // not connect a second time.
    EXPECT_EQ(sim.Counters().handshakesAccepted, 1u);
}

// The endpoint list that --connect opens to pick SEA sends nothing to the other endpoints; one
// that --endpoint-list opens probes them all. The system's ping is a stand-in, first on PATH,
// that records whom it was asked to ping.
TEST_F(ConsoleRun, ConnectPingsOnlyItsEndpointUnlessTheListIsOpened) {
    const struct {
        const char* name;
        std::vector<std::string> extra;
        bool othersPinged;
    } cases[] = {
        {"--connect SEA", {}, false},
        {"--connect SEA --endpoint-list", {"--endpoint-list"}, true},
    };
    gcsim::GatewaySim sim;
    sim.Start();
    const std::string port = std::to_string(sim.Port());
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gc::test::TempDir bin;
        const auto record = (bin.Path() / "pinged").string();
        gc::test::WriteScript(bin.Path(), "ping",
                              "for a in \"$@\"; do last=\"$a\"; done\necho \"$last\" >> '" + record +
                                  "'\necho '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.05 ms'");
        setenv("PATH", (bin.Str() + ":" + oldPath).c_str(), 1);
        std::vector<std::string> extra{"--endpoint", "SEA-IP=127.0.0.2:" + port, "--endpoint", "EU=127.0.0.3:" + port};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        const RunResult r = run(sim.Port(), 3, extra);
        setenv("PATH", oldPath.c_str(), 1);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string pinged = gc::test::ReadFile(record);
        EXPECT_GE(count(pinged, "127.0.0.1\n"), 1) << "the watched endpoint's host is pinged: " << pinged;
        for (const char* other : {"127.0.0.2\n", "127.0.0.3\n"})
            EXPECT_EQ(count(pinged, other) > 0, c.othersPinged) << other << " in: " << pinged;
    }
}

// --ping-method reaches the probes, and the event stream and the statistics say which method
// gave each ping. The system's ping is a stand-in first on PATH that records its runs.
TEST_F(ConsoleRun, PingMethodPicksTheWayAndEveryPingNamesIt) {
    const bool icmp = [] {
        for (int type : {SOCK_DGRAM, SOCK_RAW}) {
            const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
        }
        return false;
    }();
    const struct {
        const char* method;
        bool programRuns;
        const char* from;
    } cases[] = {{"system", true, "system"}, {"engine", false, "engine"}};
    gcsim::GatewaySim sim;
    sim.Start();
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        if (!icmp && std::string(c.from) == "engine") {
            std::cout << "skipped --ping-method engine: neither a datagram ICMP socket nor CAP_NET_RAW\n";
            continue;
        }
        gc::test::TempDir bin;
        const auto record = (bin.Path() / "ran").string();
        gc::test::WriteScript(bin.Path(), "ping",
                              "echo run >> '" + record + "'\necho '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.05 ms'");
        setenv("PATH", (bin.Str() + ":" + oldPath).c_str(), 1);
        const RunResult r = run(sim.Port(), 3.5, {"--jsonl", "--ping-method", c.method});
        setenv("PATH", oldPath.c_str(), 1);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(!gc::test::ReadFile(record).empty(), c.programRuns);
        int pings = 0;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const auto event = nlohmann::json::parse(line);
            if (event["type"] != "ping") continue;
            ++pings;
            EXPECT_EQ(event["method"], c.from) << line;
            EXPECT_TRUE(event["success"].get<bool>()) << line;
        }
        EXPECT_GE(pings, 2) << "a ping every 1.5 s from the connect on";
        EXPECT_EQ(r.stats["pingMethod"], c.method);
        EXPECT_EQ(r.stats["monitor"]["ping"]["methods"][c.from]["completed"], pings);
        EXPECT_EQ(r.stats["monitor"]["ping"]["completed"], pings);
    }
}

TEST_F(ConsoleRun, RefusingGatewayEndsTheRequestAtOnce) {
    gcsim::SimOptions o;
    o.scenario = gcsim::Scenario::Refuse;
    o.refuseWith = gcsim::kind::NO_INNER_SERVER;
    gcsim::GatewaySim sim(o);
    sim.Start();
    const RunResult r = run(sim.Port(), 2, {"--connect-once"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(count(r.out, "connect server failed...:0 tryNum=4"), 1);
    EXPECT_EQ(count(r.out, "connect server failed..."), 1) << "a refusal is not retried";
    EXPECT_EQ(count(r.out, "] Connect failed>SEA\n"), 1);
    EXPECT_NE(r.logFile.find("err-"), std::string::npos);
    EXPECT_EQ(r.stats["connectStatus"], "Connect Failed");
    EXPECT_EQ(r.stats["pingStatus"], "Ping: connect failed");
    EXPECT_EQ(r.stats["pingSent"], 0);
}

TEST_F(ConsoleRun, SilentGatewayIsTriedFiveTimesThenGivenUp) {
    gcsim::SimOptions o;
    o.scenario = gcsim::Scenario::Silent;
    gcsim::GatewaySim sim(o);
    sim.Start();
    const RunResult r = run(sim.Port(), 25, {"--connect-once"});
    EXPECT_EQ(r.exitCode, 0);
    for (int tryNum : {4, 3, 2, 1, 0})
        EXPECT_EQ(count(r.out, "tryNum=" + std::to_string(tryNum) + "\n"), 1) << tryNum;
    EXPECT_EQ(count(r.out, "] Connect failed>SEA\n"), 1);
    EXPECT_EQ(sim.Counters().connectionsAccepted, 5u);
}

TEST_F(ConsoleRun, ADroppedLinkReconnectsWithTheFirstNetId) {
    gcsim::SimOptions o;
    o.scenario = gcsim::Scenario::Drop;
    // The drop comes half a second into the link, which leaves most of the 4 s run for the
    // reconnect.
    o.afterSeconds = 0.5;
    o.afterCount = 1;  // only the first connection is dropped
    // With a new id for each connection, the id the console presents and the id it is then given
    // can be told apart. If the first connection is given A, the second must present A although
    // the gateway answers it with B.
    o.freshNetId = true;
    gcsim::GatewaySim sim(o);
    sim.Start();
    const RunResult r = run(sim.Port(), 4);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(count(r.out, "on kcp socket disconnect..."), 1);
    EXPECT_EQ(count(r.out, "tcp connect success.."), 2) << r.out;
    const auto counters = sim.Counters();
    // Fatal, because the checks below index the first two connections.
    ASSERT_GE(counters.connections.size(), 2u);
    // No id has been assigned before the first handshake, so its SYN carries 0.
    EXPECT_EQ(counters.connections[0].synNetId, 0);
    EXPECT_NE(counters.connections[1].netId, counters.connections[0].netId) << "the gateway handed out a fresh id";
    EXPECT_EQ(counters.connections[1].synNetId, counters.connections[0].netId) << "the reconnect presents the first id";
    EXPECT_EQ(r.stats["connectStatus"], "Connected");
}

// SIGTERM, and SIGHUP (the terminal or ssh session went away): a clean end with everything written.
TEST(ConsoleSignals, SigtermAndSighupQuitCleanlyWithEveryLineInTheFile) {
    gcsim::GatewaySim sim;
    sim.Start();
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGHUP");
        gc::test::TempDir dir;
        const auto bundle = dir.Path() / "bundle";
        std::vector<std::string> args{"--headless", "--connect", "SEA", "--endpoint",
                                      "SEA=127.0.0.1:" + std::to_string(sim.Port()), "--reachability", "lan",
                                      "--data-dir", dir.Str(), "--export", bundle.string(), "--stats-json",
                                      (dir.Path() / "stats.json").string()};
        eng::ChildProcess p(GC_CONSOLE_EXE, args);
        p.Start();
        // Wait for the link, then ask it to stop.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (p.StandardOutput().find("Connect success>SEA") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            p.WaitForExit(50ms);
        ASSERT_NE(p.StandardOutput().find("Connect success>SEA"), std::string::npos);
        ::kill(p.Pid(), signal);
        ASSERT_TRUE(p.WaitForExit(10s));
        EXPECT_EQ(p.ExitCode(), 0);
        std::string logFile;
        for (auto& e : std::filesystem::directory_iterator(dir.Path() / "logs")) logFile = gc::test::ReadFile(e.path());
        EXPECT_NE(logFile.find("Connect success>SEA"), std::string::npos);
        EXPECT_NE(gc::test::ReadFile(dir.Path() / "settings.txt").find("Debuger_doDebug=1"), std::string::npos);
        EXPECT_EQ(nlohmann::json::parse(gc::test::ReadFile(dir.Path() / "stats.json"))["connectStatus"], "Connected");
        // The export bundle is written at a signalled end as well.
        EXPECT_NE(gc::test::ReadFile(bundle / "log.txt").find("] Connect success>SEA\n"), std::string::npos);
        EXPECT_EQ(nlohmann::json::parse(gc::test::ReadFile(bundle / "stats.json"))["monitor"]["state"], "connected");
        EXPECT_NE(gc::test::ReadFile(bundle / "timeline.jsonl").find(R"("state":"connected")"), std::string::npos);
    }
}

// The three cases are a file in a directory that does not exist, an export onto an existing
// regular file, and an export below a regular file. The arguments themselves are valid, hence code
// 1 and not the 2 used for bad values.
TEST(ConsoleCommandLine, OutputsThatCannotBeWrittenEndWithCode1) {
    gc::test::TempDir dir;
    const auto blocker = dir.Path() / "a-file";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a console starts.
    std::ofstream(blocker) << "x";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--stats-json", (dir.Path() / "missing" / "stats.json").string()}, "cannot write " + (dir.Path() / "missing").string()},
        {{"--export", blocker.string()}, "cannot write the export to " + blocker.string() + ": "},
        {{"--export", (blocker / "sub").string()}, "cannot write the export to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{"--headless", "--run-for", "0.2", "--data-dir", (dir.Path() / "data").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        eng::ChildProcess p(GC_CONSOLE_EXE, args);
        p.Start();
        ASSERT_TRUE(p.WaitForExit(30s));
        EXPECT_EQ(p.ExitCode(), 1);
        EXPECT_NE(p.StandardError().find(c.message), std::string::npos) << p.StandardError();
    }
}

// "-" is standard output: the document follows the console's last line. A link at the path stays
// a link, and its target gets the document.
TEST(ConsoleCommandLine, StatisticsGoToStandardOutputOrThroughALink) {
    gc::test::TempDir dir;
    const auto target = dir.Path() / "kept" / "stats.json";
    std::filesystem::create_directory(dir.Path() / "kept");
    // Only the target's directory exists, so the link dangles at first and the console has to
    // create the file through it.
    std::filesystem::create_symlink(target, dir.Path() / "link.json");
    for (const std::string& path : {std::string("-"), (dir.Path() / "link.json").string()}) {
        SCOPED_TRACE(path);
        eng::ChildProcess p(GC_CONSOLE_EXE, std::vector<std::string>{"--headless", "--run-for", "0.2", "--data-dir",
                                                                      (dir.Path() / "data").string(), "--stats-json", path});
        p.Start();
        ASSERT_TRUE(p.WaitForExit(30s));
        EXPECT_EQ(p.ExitCode(), 0) << p.StandardError();
        const std::string out = p.StandardOutput();
        if (path == "-") {
            // Finds the first line that opens with a brace. `at` is the line break before it, so
            // the document starts at at + 1, and the parse below throws if anything but white
            // space follows the document.
            const auto at = out.find("\n{");
            ASSERT_NE(at, std::string::npos) << out;
            EXPECT_NE(out.substr(0, at).find("] Debuger started"), std::string::npos) << out;
            EXPECT_EQ(nlohmann::json::parse(out.substr(at + 1))["pingStatus"], "Ping: idle");
        } else {
            // is_symlink looks at the path itself without following it, so a console that replaced
            // the link with a regular file would fail here.
            EXPECT_TRUE(std::filesystem::is_symlink(path));
            EXPECT_EQ(nlohmann::json::parse(gc::test::ReadFile(target))["connectStatus"], "Not Connected");
        }
    }
}

TEST(ConsoleCommandLine, BadValuesStopStartUpWithCode2AndAClearMessage) {
    const std::string longHost(100000, 'h');
    struct Case {
        std::vector<std::string> args;
        std::string message;
        const char* environment = nullptr;  // GATEWAY_CONSOLE_ENDPOINT for this case
    } cases[] = {
        {{"--endpoint", "ASIA=1.2.3.4:5"}, "unknown endpoint name 'ASIA'"},
        {{"--endpoint", "SEA=:5000"}, "empty host"},
        {{"--endpoint", "SEA=h:70000"}, "port outside 1-65535"},
        {{"--endpoint", "SEA=a=b:5000"}, "endpoint 'SEA=a=b:5000': a host is a name or IPv4 address of letters, digits"},
        {{"--endpoint", "SEA=" + longHost + ":5000"}, "(100009 characters): a host name has at most 253 characters"},
        {{}, "GATEWAY_CONSOLE_ENDPOINT: the endpoint list ',,,' has an empty entry", ",,,"},
        {{"--connect", "MOON"}, "--connect takes SEA, SEA-IP or EU, not 'MOON'"},
        {{"--connect", ""}, "--connect needs a value, not ''"},
        {{"--unlock-gesture", "1,1,2"}, "--unlock-gesture needs quadrant numbers 1 to 4 without the same number twice "
                                        "in a row, e.g. 2,4,1,3, not '1,1,2'"},
        {{"--unlock-gesture", ""}, "--unlock-gesture needs a value, not ''"},
        {{"--data-dir", ""}, "--data-dir needs a value, not ''"},
        {{"--stats-json", ""}, "--stats-json needs a value, not ''"},
        {{"--run-for", "nan"}, "--run-for: takes a number of seconds, 0 or more (0: no time limit), not 'nan'"},
        {{"--run-for", "-1"}, "takes a number of seconds, 0 or more (0: no time limit), not '-1'"},
        {{"--run-for", "1e999"}, "not '1e999'"},
        {{"--frames", "0"}, "--frames: takes a whole number of frames, 1 or more, not '0'"},
        {{"--fps", "0"}, "--fps: takes a whole number of frames per second, from 1 to 1000, not '0'"},
        {{"--screen", "12"}, "expected WxH"},
        {{"--ui-scale", "nan"}, "--ui-scale: takes a scale from 0.5 to 3 (1: the normal size), not 'nan'"},
        {{"--ui-scale", "5"}, "not '5'"},
        {{"--ping-method", "icmp"}, "--ping-method: takes auto, system or engine, not 'icmp'"},
        {{"--ping-method", "System"}, "--ping-method: takes auto, system or engine, not 'System'"},
        {{"--ping-method", ""}, "--ping-method: takes auto, system or engine, not ''"},
        {{"--no-such-option"}, "--no-such-option"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto args = c.args;
        args.insert(args.begin(), "--headless");
        if (c.environment) setenv("GATEWAY_CONSOLE_ENDPOINT", c.environment, 1);
        eng::ChildProcess p(GC_CONSOLE_EXE, args);
        p.Start();
        unsetenv("GATEWAY_CONSOLE_ENDPOINT");
        ASSERT_TRUE(p.WaitForExit(10s));
        EXPECT_EQ(p.ExitCode(), 2);
        const std::string err = p.StandardError();
        EXPECT_NE(err.find(c.message), std::string::npos) << err.substr(0, 2000);
        // Bounds are said in words: no internal limits ("1797693..." or "0.000000") and no
        // value echoed at full length.
        EXPECT_EQ(err.find("179769"), std::string::npos) << err.substr(0, 2000);
        EXPECT_EQ(err.find("0.000000"), std::string::npos) << err.substr(0, 2000);
        EXPECT_LT(err.size(), 1000u);
    }
}

TEST(ConsoleCommandLine, EventStreamAndExportAreForHeadlessMode) {
    // Without --headless the console needs a display, which xvfb-run supplies.
    if (!gc::test::XvfbRunAvailable()) GTEST_SKIP() << "xvfb-run is not installed";
    // The window system's libraries leave allocations at exit that are not the program's.
    setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
    gc::test::TempDir dir;
    for (const char* option : {"--jsonl", "--export"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> args{option};
        // --export takes a path while --jsonl stands alone.
        if (std::string(option) == "--export") args.push_back((dir.Path() / "bundle").string());
        // The time limit ends the console by itself should it accept the option, so the test then
        // fails on the exit code.
        args.insert(args.end(), {"--data-dir", (dir.Path() / "data").string(), "--run-for", "5"});
        const gc::test::XvfbRun run = gc::test::RunUnderXvfb(GC_CONSOLE_EXE, args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find(std::string(option) + " is for headless mode"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // The refusal has to come before the export directory is created.
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "bundle"));
}

TEST(ConsoleCommandLine, HelpAndVersion) {
    eng::ChildProcess help(GC_CONSOLE_EXE, std::vector<std::string>{"--help"});
    help.Start();
    ASSERT_TRUE(help.WaitForExit(10s));
    EXPECT_EQ(help.ExitCode(), 0);
    for (const char* option : {"--headless", "--demo", "--connect", "--endpoint", "--reachability", "--run-for",
                               "--stats-json", "--data-dir", "--screen", "--fps", "--screenshot", "--frames",
                               "--jsonl", "--export", "--monitor", "--ping-method"})
        EXPECT_NE(help.StandardOutput().find(option), std::string::npos) << option;
    EXPECT_NE(help.StandardOutput().find("only loopback reads as not reachable"), std::string::npos);
    EXPECT_NE(help.StandardOutput().find("--ping-method METHOD=auto"), std::string::npos);
    eng::ChildProcess version(GC_CONSOLE_EXE, std::vector<std::string>{"--version"});
    version.Start();
    ASSERT_TRUE(version.WaitForExit(10s));
    EXPECT_EQ(version.StandardOutput().rfind("gateway-console ", 0), 0u);
}
