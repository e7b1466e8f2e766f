// The gateway-sim command line, and the executable itself as a child process.
#include <CLI/CLI.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Tools/gateway-sim/cli.hpp"
#include "tests/sim/raw_client.hpp"

namespace {

using namespace simtest;
using gcsim::Scenario;
using gcsim::SimOptions;
namespace kind = gcsim::kind;
using ::testing::HasSubstr;

// In these tests rc is -1 when the simulator should go on and run, 0 when only the help was asked
// for, and positive when the arguments were rejected.
struct Parsed {
    int rc = 0;
    SimOptions options;
    std::string out;
    std::string err;
};

// Runs the parser in-process on a made-up command line and gathers what it returned, filled in and
// printed. The vector is taken by value, so the strings behind argv live until the call has
// returned.
Parsed Parse(std::vector<std::string> args) {
    // The program name goes in as argv[0] before any pointer is taken, because an insert may move
    // the strings and leave earlier c_str() pointers dangling.
    args.insert(args.begin(), "gateway-sim");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    Parsed p;
    std::ostringstream out, err;
    p.rc = gcsim::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), p.options, out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

TEST(GatewaySimCli, DefaultsAreAWellBehavedGatewayOnAFreeLoopbackPort) {
    auto p = Parse({});
    ASSERT_EQ(p.rc, -1) << p.err;
    EXPECT_EQ(p.options.host, "127.0.0.1");
    EXPECT_EQ(p.options.port, 0);
    EXPECT_EQ(p.options.scenario, Scenario::Accept);
    // -1 is what both counts hold when none was given; the parser rejects -2 for --refuse-count,
    // as a later test checks.
    EXPECT_EQ(p.options.refuseCount, -1);
    EXPECT_EQ(p.options.afterCount, -1);
    EXPECT_FALSE(p.options.netId.has_value());
    EXPECT_TRUE(p.options.echoMessages);
    EXPECT_FALSE(p.options.trace);
}

TEST(GatewaySimCli, OptionsReachTheSimulatorOptions) {
    // The brackets belong to the command-line form only: "[::1]:4100" must come out as host "::1"
    // and port 4100.
    auto p = Parse({"--listen", "[::1]:4100", "--scenario", "refuse", "--refuse-with", "CLOSE", "--refuse-count",
                    "2", "--net-id", "77", "--fresh-net-id", "--no-msg-echo", "--split", "3", "--split-delay",
                    "0.02", "--trace"});
    ASSERT_EQ(p.rc, -1) << p.err;
    EXPECT_EQ(p.options.host, "::1");
    EXPECT_EQ(p.options.port, 4100);
    EXPECT_EQ(p.options.scenario, Scenario::Refuse);
    EXPECT_EQ(p.options.refuseWith, kind::CLOSE);
    EXPECT_EQ(p.options.refuseCount, 2);
    EXPECT_EQ(p.options.netId, 77);
    EXPECT_TRUE(p.options.freshNetId);
    EXPECT_FALSE(p.options.echoMessages);
    EXPECT_EQ(p.options.splitBytes, 3u);
    EXPECT_DOUBLE_EQ(p.options.splitDelaySeconds, 0.02);
    EXPECT_TRUE(p.options.trace);

    // A second command line covers what the first leaves out: --drop-count, which lands in
    // afterCount, and a packet kind given as a number instead of a name.
    auto t = Parse({"--scenario", "slow-heart", "--after", "0.3", "--drop-count", "1", "--heart-delay", "2.5",
                    "--refuse-with", "200"});
    ASSERT_EQ(t.rc, -1) << t.err;
    EXPECT_EQ(t.options.scenario, Scenario::SlowHeart);
    EXPECT_DOUBLE_EQ(t.options.afterSeconds, 0.3);
    EXPECT_EQ(t.options.afterCount, 1);
    EXPECT_DOUBLE_EQ(t.options.heartDelaySeconds, 2.5);
    EXPECT_EQ(t.options.refuseWith, 200);
}

// Goes through the simulator's own scenario table, so a scenario added there is checked for its
// name, its parsing and its help text without a change here.
TEST(GatewaySimCli, EveryScenarioNameRoundTripsAndHasItsHelpLine) {
    const std::string help = Parse({"--help"}).out;
    for (const auto& e : gcsim::Scenarios()) {
        const std::string name(e.name);
        EXPECT_EQ(gcsim::ScenarioName(e.scenario), e.name);
        auto p = Parse({"--scenario", name});
        ASSERT_EQ(p.rc, -1) << name << ": " << p.err;
        EXPECT_EQ(p.options.scenario, e.scenario) << name;
        // The spaces on both sides keep a name from being found inside a longer one, as "heart"
        // would be in "slow-heart".
        EXPECT_THAT(help, HasSubstr("  " + name + " "));
        EXPECT_THAT(help, HasSubstr(std::string(e.help)));
    }
}

// README.md's gateway-sim section names the scenarios in backticks between "Scenarios:" and
// "lists them all"; the options written there (`--after SECONDS`) are not names.
std::vector<std::string> readmeScenarioNames(const std::string& readme, std::string& problem) {
    // Each search starts where the one before it matched, so the markers must come in this order
    // and to - from cannot go negative. If one of them is absent, the result is an empty list and
    // a text in problem.
    const auto section = readme.find("### gateway-sim");
    const auto from = readme.find("Scenarios:", section == std::string::npos ? 0 : section);
    const auto to = readme.find("lists them all", from == std::string::npos ? 0 : from);
    if (section == std::string::npos || from == std::string::npos || to == std::string::npos) {
        problem = "no \"### gateway-sim\" section with \"Scenarios: ... lists them all\"";
        return {};
    }
    std::vector<std::string> names;
    const std::string text = readme.substr(from, to - from);
    // The first character must be a letter, which leaves out `--after SECONDS`; capitals, digits
    // and spaces end a match too.
    const std::regex code("`([a-z][a-z-]*)`");
    // The iterator refers to both text and code while it runs, so both are named locals rather
    // than temporaries.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), code); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

TEST(GatewaySimCli, ReadmeListsEveryScenarioAndNoOther) {
    std::ifstream in(GC_SOURCE_DIR "/README.md");
    ASSERT_TRUE(in) << GC_SOURCE_DIR "/README.md";
    // The extra parentheses around the first iterator make this a variable; without them the line
    // would declare a function.
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string problem;
    const auto listed = readmeScenarioNames(readme, problem);
    // Checked before the comparison, since an unreadable section gives an empty list and would
    // otherwise show up as every scenario missing.
    ASSERT_TRUE(problem.empty()) << "README.md: " << problem;
    // std::set_difference needs sorted input, which the sets provide. They also fold duplicates,
    // so the README may name a scenario twice.
    std::set<std::string> known;
    for (const auto& e : gcsim::Scenarios()) known.emplace(e.name);
    const std::set<std::string> documented(listed.begin(), listed.end());
    std::vector<std::string> missing, extra;
    std::set_difference(known.begin(), known.end(), documented.begin(), documented.end(), std::back_inserter(missing));
    std::set_difference(documented.begin(), documented.end(), known.begin(), known.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "README.md's gateway-sim section lacks: " << ::testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << "README.md's gateway-sim section names unknown scenarios: "
                               << ::testing::PrintToString(extra);
}

TEST(GatewaySimCli, BadArgumentsFailWithAMessage) {
    struct Case {
        // The arguments after the program name, and below them a piece of text the error output
        // must contain.
        std::vector<std::string> args;
        const char* says;
    };
    // Some values sit just past a limit: 65536 is one more than the highest port, 256 one more
    // than a byte can hold. "::1:80" is refused because without brackets the last colon could
    // belong to the address.
    const Case cases[] = {
        {{"--scenario", "explode"}, "unknown scenario 'explode'"},
        {{"--refuse-with", "NOPE"}, "unknown packet kind 'NOPE'"},
        {{"--refuse-with", "256"}, "unknown packet kind '256'"},
        {{"--after", "-1"}, "--after"},
        {{"--split-delay", "nan"}, "split delay must lie in 0..86400"},
        {{"--refuse-count", "-2"}, "--refuse-count"},
        {{"--listen", "127.0.0.1"}, "is not HOST:PORT"},
        {{"--listen", "127.0.0.1:65536"}, "not a port number"},
        {{"--listen", "127.0.0.1:12ab"}, "not a port number"},
        {{"--listen", ":80"}, "has no host"},
        {{"--listen", "::1:80"}, "in brackets"},
        {{"--listen", "[::1]80"}, "[ADDRESS]:PORT"},
        {{"--bogus"}, "--bogus"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args.back());
        auto p = Parse(tc.args);
        EXPECT_GT(p.rc, 0);
        EXPECT_THAT(p.err, HasSubstr(tc.says));
    }
}

TEST(GatewaySimCli, ImpairmentOptions) {
    // The seed is 2^64 - 1, the largest 64-bit value. A parser that went through a signed integer
    // or a double would not give it back exactly.
    auto p = Parse({"--delay-ms", "120.5", "--jitter-ms", "30", "--drop-echo-percent", "12.5", "--stall-seconds",
                    "2", "--stall-every", "10", "--seed", "18446744073709551615", "--scenario", "send-close"});
    ASSERT_EQ(p.rc, -1) << p.err;
    EXPECT_DOUBLE_EQ(p.options.delayMs, 120.5);
    EXPECT_DOUBLE_EQ(p.options.jitterMs, 30);
    EXPECT_DOUBLE_EQ(p.options.dropEchoPercent, 12.5);
    EXPECT_DOUBLE_EQ(p.options.stallSeconds, 2);
    EXPECT_DOUBLE_EQ(p.options.stallEverySeconds, 10);
    EXPECT_EQ(p.options.seed, 18446744073709551615u);
    EXPECT_EQ(p.options.scenario, Scenario::SendClose);
    // 100 percent is still in range, and --stall-every may stand alone; the reverse,
    // --stall-seconds without --stall-every, is among the errors below.
    auto none = Parse({"--drop-echo-percent", "100", "--stall-every", "5"});
    ASSERT_EQ(none.rc, -1) << none.err;
    EXPECT_FALSE(none.options.seed.has_value());
    EXPECT_DOUBLE_EQ(none.options.stallSeconds, 0);

    // These cases expect CLI11's own validation code, not just some positive number as in
    // BadArgumentsFailWithAMessage.
    constexpr int kValidation = static_cast<int>(CLI::ExitCodes::ValidationError);
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // The edges matter here: a stall interval equal to the stall itself (2 and 2) is refused, and
    // the last seed is 2^64, one above the largest accepted.
    const Case bad[] = {
        {{"--delay-ms", "-1"}, "--delay-ms: -1 is not in 0..86400000"},
        {{"--delay-ms", "abc"}, "--delay-ms: 'abc' is not a number"},
        {{"--jitter-ms", "nan"}, "--jitter-ms: nan is not in 0..86400000"},
        {{"--drop-echo-percent", "100.5"}, "--drop-echo-percent: 100.5 is not in 0..100"},
        {{"--drop-echo-percent", "-3"}, "is not in 0..100"},
        {{"--stall-seconds", "-1", "--stall-every", "5"}, "--stall-seconds: -1 is not in 0..86400"},
        {{"--stall-seconds", "2"}, "--stall-every: needed with --stall-seconds"},
        {{"--stall-seconds", "2", "--stall-every", "2"}, "--stall-every: 2 s is not longer than --stall-seconds 2 s"},
        {{"--seed", "-1"}, "--seed: '-1' is not a whole number"},
        {{"--seed", "1.5"}, "is not a whole number"},
        {{"--seed", "18446744073709551616"}, "is not a whole number"},
    };
    for (const auto& tc : bad) {
        // Reading args[1] relies on every case having at least an option and its value.
        SCOPED_TRACE(tc.args.front() + " " + tc.args[1]);
        auto b = Parse(tc.args);
        EXPECT_EQ(b.rc, kValidation);
        EXPECT_THAT(b.err, HasSubstr(tc.says));
    }
    const auto help = Parse({"--help"}).out;
    for (const char* name : {"--delay-ms", "--jitter-ms", "--drop-echo-percent", "--stall-seconds", "--stall-every",
                             "--seed"})
        EXPECT_THAT(help, HasSubstr(name));
}

TEST(GatewaySimCli, HelpExitsZero) {
    auto p = Parse({"--help"});
    EXPECT_EQ(p.rc, 0);
    EXPECT_THAT(p.out, HasSubstr("listening HOST:PORT"));
    EXPECT_THAT(p.out, HasSubstr("--after-count"));
}

// ---- the executable -------------------------------------------------------------------------

// A gateway-sim child with its standard output on a pipe.
class SimProcess {
public:
    // withStderr: standard error goes to the same pipe, otherwise to /dev/null.
    explicit SimProcess(std::vector<std::string> args, bool withStderr = false) {
        // O_CLOEXEC closes both pipe ends in the child at exec. The copies made by dup2 do not
        // inherit the flag, so standard output stays open in the new program.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        // The child never returns into the test: it either becomes the simulator or leaves through
        // _exit, which runs none of the test program's exit handlers. Status 127 then means that
        // exec failed.
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            int errFd = withStderr ? fds[1] : ::open("/dev/null", O_WRONLY);
            if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
            // execv wants writable char pointers ended by a null pointer, hence data() on strings
            // this function owns.
            std::vector<char*> argv;
            std::string exe = GC_SIM_EXE;
            argv.push_back(exe.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has closed its own write end by now. If it kept it open, a read would never
        // report end of output after the child has gone.
        out_ = fds[0];
    }
    ~SimProcess() {
        // A test that stops at a failed assertion still leaves no process behind. After a
        // successful StopWith the pid is no longer ours and may be reused, so reaped_ prevents a
        // kill of a stranger.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // The next whole line of standard output, or nullopt at the deadline or end of output.
    std::optional<std::string> Line(std::chrono::milliseconds timeout = 10000ms) {
        // One deadline covers all rounds, so output that trickles in without a newline cannot
        // stretch the wait.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // The buffer is searched before reading, since one read may bring several lines: from
            // "a\nb\n" this call returns "a" and the next one "b" without touching the pipe.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // A timeout or an interrupted poll just goes round again; the deadline check above
            // decides when to give up.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char tmp[4096];
            ssize_t n = ::read(out_, tmp, sizeof tmp);
            // End of output or a read error; an unfinished last line stays in buf_ and is not
            // returned.
            if (n <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }

    // Exit status after `sig`, or -1 when it does not end within the timeout.
    int StopWith(int sig, std::chrono::milliseconds timeout = 10000ms) {
        ::kill(pid_, sig);
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int st = 0;
            // WNOHANG returns 0 while the child still runs, which lets the loop keep to its
            // deadline.
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                // Death by a signal is told apart from an exit: a child that does not handle
                // SIGTERM (15) gives 143, not 0.
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            ::poll(nullptr, 0, 10);  // bounded by the deadline above
        }
        // The child is still unreaped here, so the destructor will kill and collect it.
        return -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    // Bytes read from the pipe but not yet handed out by Line().
    std::string buf_;
};

std::uint16_t PortOf(const std::string& listeningLine) {
    return static_cast<std::uint16_t>(std::stoi(listeningLine.substr(listeningLine.rfind(':') + 1)));
}

TEST(GatewaySimExecutable, ListensTracesAndExitsCleanlyOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        SimProcess p({"--listen", "127.0.0.1:0", "--net-id", "5", "--trace"});
        auto first = p.Line();
        ASSERT_TRUE(first);
        // The first digit may not be 0, so the line must show the port really bound and not the 0
        // that was asked for.
        ASSERT_THAT(*first, ::testing::MatchesRegex("listening 127\\.0\\.0\\.1:[1-9][0-9]*"));
        RawClient c;
        ASSERT_TRUE(c.Connect(PortOf(*first)));
        ASSERT_TRUE(c.Send(Frame(kind::SYN, 0, 40372)));
        auto ack = c.ReadFrame();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->flag, kind::ACK);
        EXPECT_EQ(ack->netId, 5);
        // The trace has to show the SYN coming in before the ACK going out, so the order of these
        // two reads matters.
        auto in = p.Line();
        auto out = p.Line();
        ASSERT_TRUE(in && out);
        EXPECT_THAT(*in, HasSubstr("conn=1 in SYN netId=0 serverId=40372 bodyLen=0"));
        EXPECT_THAT(*out, HasSubstr("conn=1 out ACK netId=5 serverId=40372 bodyLen=0"));
        EXPECT_EQ(p.StopWith(sig), 0);
        EXPECT_TRUE(c.WaitClosed());
    }
}

TEST(GatewaySimExecutable, PrintsTheSeedAndTracesDroppedEchoes) {
    for (bool seeded : {false, true}) {
        SCOPED_TRACE(seeded ? "--seed 42" : "random seed");
        // At 100 percent every echo is dropped whatever the seed, so the random run is as
        // predictable as the seeded one.
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--drop-echo-percent", "100", "--trace"};
        if (seeded) args.insert(args.end(), {"--seed", "42"});
        SimProcess p(args, true);
        std::vector<std::string> startup;
        // The loop below ends at the listening line or at a nullopt from Line(); the assertion
        // after it tells the two apart.
        std::optional<std::string> line;
        while ((line = p.Line()) && line->rfind("listening ", 0) != 0) startup.push_back(*line);
        ASSERT_TRUE(line) << "no listening line";
        ASSERT_EQ(startup.size(), 1u);
        EXPECT_THAT(startup[0], HasSubstr("drop 100% of heartbeat echoes; seed "));
        if (seeded) {
            EXPECT_THAT(startup[0], ::testing::EndsWith("; seed 42"));
        } else {
            EXPECT_THAT(startup[0], ::testing::MatchesRegex(".*; seed [0-9]+ \\(random\\)"));
        }

        RawClient c;
        ASSERT_TRUE(c.Connect(PortOf(*line)));
        ASSERT_TRUE(c.Send(Frame(kind::SYN, 0, 40372)));
        auto ack = c.ReadFrame();
        ASSERT_TRUE(ack);
        ASSERT_TRUE(c.Send(Frame(kind::HEART, ack->netId, 40372, HeartBody(1))));
        std::optional<std::string> heart;
        // Skips the trace lines of the handshake and of the incoming heartbeat. The drop is proved
        // by its own trace line, not by waiting for an echo that does not come.
        while ((heart = p.Line()) && heart->find(" out HEART ") == std::string::npos) {
        }
        ASSERT_TRUE(heart) << "no trace line for the echo";
        EXPECT_THAT(*heart, ::testing::EndsWith("conn=1 out HEART netId=1 serverId=40372 bodyLen=30 dropped"));
        EXPECT_EQ(p.StopWith(SIGTERM), 0);
    }
}

// The bad client must not use up the single refusal: the first proper SYN afterwards is still
// refused, and the second gets its ACK.
TEST(GatewaySimExecutable, SurvivesABadClientAndServesTheNext) {
    SimProcess p({"--listen", "127.0.0.1:0", "--scenario", "refuse", "--refuse-with", "NO_GATE_CONNECT",
                  "--refuse-count", "1"});
    auto first = p.Line();
    ASSERT_TRUE(first);
    const auto port = PortOf(*first);
    {
        RawClient bad;
        ASSERT_TRUE(bad.Connect(port));
        ASSERT_TRUE(bad.Send(Bytes{0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3}));
        EXPECT_TRUE(bad.WaitClosed());
    }
    std::vector<std::uint8_t> replies;
    for (int i = 0; i < 2; ++i) {
        RawClient c;
        ASSERT_TRUE(c.Connect(port));
        ASSERT_TRUE(c.Send(Frame(kind::SYN, 0, 1)));
        auto r = c.ReadFrame();
        ASSERT_TRUE(r);
        replies.push_back(r->flag);
    }
    EXPECT_EQ(replies, (std::vector<std::uint8_t>{kind::NO_GATE_CONNECT, kind::ACK}));
    EXPECT_EQ(p.StopWith(SIGTERM), 0);
}

TEST(GatewaySimExecutable, ReportsAnAddressItCannotBind) {
    // Holds its port until the end of the test, so the child is certain to find the address in
    // use.
    gcsim::GatewaySim taken;
    taken.Start();
    SimProcess p({"--listen", "127.0.0.1:" + std::to_string(taken.Port())});
    // Line() also returns nullopt at end of output, so this need not last the full five seconds
    // once the child has exited.
    EXPECT_FALSE(p.Line(5000ms));  // no "listening" line
    EXPECT_EQ(p.StopWith(0), 1);   // signal 0: just wait for it to end
}

}  // namespace
