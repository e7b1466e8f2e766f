// The probes themselves: the system method with stand-in programs, the engine method, the
// composite probe's timing, and real probes of the loopback addresses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/clock.hpp"
#include "Engine/host/services.hpp"
#include "Engine/platform/icmp_ping.hpp"
#include "Engine/runtime/async.hpp"
#include "Engine/runtime/cancellation.hpp"
#include "tests/ping/ping_outputs.hpp"
#include "tests/ping/stand_in.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using Base::Debuger;
using PingResult = Debuger::PingResult;
using PingCommand = Debuger::PingCommand;
using Clock = std::chrono::steady_clock;
namespace po = gc::test::ping_outputs;

using PingMethod = Debuger::PingMethod;

// An echo that is done on its first poll: answered in 3.25 ms, or failed as an echo whose
// socket the kernel refused is (done at once, no time).
class FakeEcho : public eng::host::PingEcho {
public:
    explicit FakeEcho(bool answers) : answers_(answers) {}
    bool IsDone() override { return true; }
    // The pair follows the rule the real probes are held to: 3250 us rounds up to 4 ms, and -1 in
    // both means no time was taken.
    int Time() const override { return answers_ ? 4 : -1; }
    int64_t TimeUs() const override { return answers_ ? 3250 : -1; }

private:
    bool answers_;
};

// The engine's services with the echo replaced: each StartPing is recorded (main thread).
class EchoServices : public eng::host::EngineServices {
public:
    // answers: a fake echo that answers or fails; refusedMode: a real echo forced into a socket kind.
    explicit EchoServices(bool answers) : answers_(answers) {}
    // Sets real_, so StartPing returns before it looks at answers_, which keeps its false here and
    // has no effect.
    explicit EchoServices(eng::IcmpEcho::Mode refusedMode) : real_(true), mode_(refusedMode) {}
    std::unique_ptr<eng::host::PingEcho> StartPing(const std::string& address) override {
        // Recorded before the echo is built, so an echo whose socket is refused still counts as
        // asked for.
        started.push_back(address);
        if (real_) return std::make_unique<eng::IcmpEcho>(address, mode_);
        return std::make_unique<FakeEcho>(answers_);
    }
    std::vector<std::string> started;

private:
    bool answers_ = false, real_ = false;
    eng::IcmpEcho::Mode mode_ = eng::IcmpEcho::Mode::Auto;
};

// Whether this machine lets us open that kind of ICMP socket.
bool canOpenIcmp(int type) {
    // SOCK_CLOEXEC keeps the descriptor out of programs the test process starts. The result
    // depends on the rights of the running user, so tests ask at run time and pick or skip their
    // cases by it.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A shell line that prints a fixture the way the program printed it.
std::string printFixture(const po::Output& o) {
    // The text goes inside single quotes, where the shell cannot escape a quote. Each one
    // therefore closes the string, adds an escaped quote and opens it again: it's becomes it'\''s.
    std::string quoted;
    for (char c : o.text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    // The fixture is an argument to '%s' and not the format itself, so percent signs and
    // backslashes in it, as in "0% packet loss", are printed unchanged. The exit line then gives
    // the script the recorded exit code.
    return "printf '%s' '" + quoted + "'\nexit " + std::to_string(o.exitCode);
}

// Blocks the test (main) thread while pumping it, until the task is done; then its result.
template <class T>
T await(const eng::Task<T>& task, std::chrono::milliseconds limit = 30s) {
    // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns T.
    EXPECT_TRUE(eng::PumpUntilDone(task, limit)) << "the probe did not end in time";
    return task.Result();
}

// Shared ground of the probe tests. gtest builds a new fixture object for each test, so the
// directory, its scripts and the run log start empty, whereas the Debuger configuration is static
// and must be reset by SetUp.
class PingProbeTest : public ::testing::Test {
protected:
    // Every case starts from the default record; one that needs stand-in programs gives them.
    void SetUp() override { Debuger::Configure({}); }
    // Replaces the whole configuration, not just the table: the ping method and the host services
    // go back to their defaults.
    static void usePrograms(std::vector<PingCommand> programs) {
        Debuger::Config config;
        config.pingCommands = std::move(programs);
        Debuger::Configure(std::move(config));
    }

    // A stand-in program that logs "<name> <arguments>" and then runs body.
    std::string standIn(const std::string& name, const std::string& body) {
        // The log line is written before the body runs, so a program that hangs and is killed
        // still leaves its trace. Appending keeps several runs in the order they started.
        return gc::test::WriteScript(dir.Path(), name, "echo \"" + name + " $*\" >> '" + logPath() + "'\n" + body);
    }
    std::string missing(const std::string& name) const { return (dir.Path() / ("absent-" + name)).string(); }
    std::string logPath() const { return (dir.Path() / "ran.log").string(); }
    // The tests compare this with "" when no program ran, so a log that was never created has to
    // read as empty text.
    std::string ranLog() const { return gc::test::ReadFile(logPath()); }

    gc::test::TempDir dir;
    std::shared_ptr<Debuger> debuger = std::make_shared<Debuger>();
};

// Each row fills a four-place command table and checks three things: which programs ran, with what
// arguments, and what result came back. A missing program passes the turn to the next; any other
// outcome, good or bad, ends the search.
TEST_F(PingProbeTest, SystemCommandsAreTriedInOrderUntilOneExists) {
    // Exit code 127 with this message is how a shell reports an unknown command: the script itself
    // starts, but the program behind it is absent.
    const std::string notFound = "echo 'sh: 1: ping: not found' >&2\nexit 127";
    // With exec the sleep takes over the script's own process, so killing that one process ends
    // it. A plain sleep would be a child that could outlive the killed shell.
    const std::string hang = "exec sleep 30";
    struct Step {
        const char* name;
        std::string body;  // empty: the program does not exist
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
        int32_t timeoutMs;
        bool success;
        // Whole milliseconds, rounded up from the printed figure: 34 us gives 1, 12300 us gives
        // 13, and 0 stays 0. -1 means no time.
        int64_t roundtrip;
        int64_t roundtripUs;
        // Only a prefix, since the start error goes on with a path in the temporary directory that
        // differs between runs.
        std::string status;  // a prefix of the status
        // The complete expected log, one line per program started, so an extra run fails the row
        // as surely as a lacking one.
        std::string ran;
    };
    // The -W value is the time-out in whole seconds, rounded up: 2500 ms gives 3, 1001 gives 2,
    // 1000 gives 1 and 300 still gives 1. The 300 ms row thus shows that the probe enforces the
    // finer limit itself, as the program's option cannot express it.
    const Case cases[] = {
        {"second exists",
         {{"a", ""}, {"b", printFixture(po::kIputilsV4)}, {"c", "exit 0"}, {"d", "exit 0"}},
         2500, true, 1, 34, "Ping: system ok", "b ping -c 1 -W 3 127.0.0.1\n"},
        {"first exists",
         {{"a", printFixture(po::kBusyboxV4)}, {"b", "exit 0"}, {"c", ""}, {"d", ""}},
         1001, true, 1, 55, "Ping: system ok", "a -c 1 -W 2 127.0.0.1\n"},
        {"only the fourth exists",
         {{"a", ""}, {"b", ""}, {"c", ""}, {"d", printFixture(po::kToyboxV4)}},
         1000, true, 0, 0, "Ping: system ok", "d -c 1 -W 1 127.0.0.1\n"},
        {"none exists: the fourth's start error",
         {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}},
         2500, false, -1, -1, "Ping: eng::ProcessStartError cannot start ", ""},
        {"a failing program ends the search",
         {{"a", printFixture(po::kToyboxNoSocket)}, {"b", "exit 0"}, {"c", ""}, {"d", ""}},
         2500, false, -1, -1, "Ping: exit 1 ping: socket SOCK_DGRAM 1: Permission denied", "a -c 1 -W 3 127.0.0.1\n"},
        {"a failing exit keeps a time it printed",
         {{"a", "echo 'time=12.3 ms'\nexit 1"}, {"b", "exit 0"}, {"c", ""}, {"d", ""}},
         2500, false, 13, 12300, "Ping: exit 1 time=12.3 ms", "a -c 1 -W 3 127.0.0.1\n"},
        {"'not found' from a wrapper counts as missing",
         {{"a", notFound}, {"b", printFixture(po::kIputilsV4)}, {"c", ""}, {"d", ""}},
         2500, true, 1, 34, "Ping: system ok", "a -c 1 -W 3 127.0.0.1\nb ping -c 1 -W 3 127.0.0.1\n"},
        {"a program that hangs is killed and ends the search",
         {{"a", hang}, {"b", "exit 0"}, {"c", ""}, {"d", ""}},
         300, false, -1, -1, "Ping: timeout", "a -c 1 -W 1 127.0.0.1\n"},
        {"exit 0 without a time gives the run time",
         {{"a", "exec sleep 0.2"}, {"b", ""}, {"c", ""}, {"d", ""}},
         5000, true, 200, 200000, "Ping: system ok elapsed", "a -c 1 -W 5 127.0.0.1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(logPath());
        std::vector<PingCommand> table;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            table.emplace_back(s.body.empty() ? missing(s.name) : standIn(s.name, s.body), i == 1 ? "ping " : "");
        }
        usePrograms(table);

        const auto t0 = Clock::now();
        // This method returns the result itself and not a task, so it blocks the calling thread
        // and needs no pumping.
        const PingResult r = debuger->sendAndroidSystemPing("127.0.0.1", c.timeoutMs, {});
        const auto took = Clock::now() - t0;
        EXPECT_EQ(r.success, c.success) << r.status;
        // rfind with start position 0 can match only at the front, which makes this a prefix test.
        EXPECT_EQ(r.status.rfind(c.status, 0), 0u) << r.status;
        EXPECT_EQ(ranLog(), c.ran);
        // This time is measured, not printed, so it has bounds instead of an exact value: at least
        // the 200 ms the script sleeps, with ample room above for a slow machine. The row's
        // roundtripUs is not compared.
        if (c.status == "Ping: system ok elapsed") {
            EXPECT_GE(r.roundtripTime, c.roundtrip);
            EXPECT_LT(r.roundtripTime, 20000);
            // The measured run time to the microsecond: the same run as the whole milliseconds.
            EXPECT_GE(r.roundtripUs, r.roundtripTime * 1000);
            // A measured time is cut down to whole milliseconds, unlike a printed one, which is
            // rounded up: 200400 us belongs to 200 ms here, not to 201.
            EXPECT_LT(r.roundtripUs, (r.roundtripTime + 1) * 1000);
        } else {
            EXPECT_EQ(r.roundtripTime, c.roundtrip);
            EXPECT_EQ(r.roundtripUs, c.roundtripUs);
        }
        if (c.status == "Ping: timeout") {
            EXPECT_GE(took, std::chrono::milliseconds(c.timeoutMs));
            EXPECT_LT(took, 20s);
        }
        if (!c.success && c.ran.empty()) {
            // The fallback relies on this text of a missing program.
            EXPECT_NE(r.status.find("No such file"), std::string::npos) << r.status;
        }
    }
}

TEST_F(PingProbeTest, UnsafeHostOrCancelledTokenStartsNothing) {
    // Both programs exist and would exit 0, so a host that slipped through would give a success
    // and a log line.
    usePrograms({PingCommand(standIn("a", "exit 0"), ""), PingCommand(standIn("b", "exit 0"), "")});
    struct Case {
        std::string host;
        bool cancelled;
        const char* status;
    };
    // The bad hosts cover a space, shell and path characters, bytes outside ASCII, a leading dash
    // that ping would read as an option, and the empty name. The last row has a valid host, so
    // there the token alone must stop the start.
    const Case cases[] = {
        {"a b", false, "Ping: invalid host"},        {"a/b", false, "Ping: invalid host"},
        {"a@b", false, "Ping: invalid host"},        {"h\xC3\xA9.example", false, "Ping: invalid host"},
        {"-c", false, "Ping: invalid host"},         {"", false, "Ping: invalid host"},
        {"127.0.0.1;reboot", false, "Ping: invalid host"},
        {"127.0.0.1", true, "Ping: canceled"},
    };
    for (const auto& c : cases) {
        eng::CancellationTokenSource src;
        if (c.cancelled) src.Cancel();
        const PingResult r = debuger->sendAndroidSystemPing(c.host, 2500, src.Token());
        EXPECT_FALSE(r.success) << c.host;
        EXPECT_EQ(r.roundtripTime, -1) << c.host;
        EXPECT_EQ(r.status, c.status) << c.host;
    }
    // One look after the loop is enough: the log is not removed between rows, so a start in any of
    // them would still show.
    EXPECT_EQ(ranLog(), "");
}

TEST_F(PingProbeTest, RealSystemPingOfLoopback) {
    // The built-in table: on this machine the device paths are absent and "ping" on PATH answers.
    const auto t0 = Clock::now();
    const PingResult r = debuger->sendAndroidSystemPing("127.0.0.1", 2500, {});
    EXPECT_TRUE(r.success) << r.status;
    EXPECT_EQ(r.status, "Ping: system ok");
    EXPECT_GE(r.roundtripTime, 0);
    EXPECT_LT(r.roundtripTime, 2500);
    // The program's own figure, to the microsecond: within the millisecond it was rounded up to.
    EXPECT_GE(r.roundtripUs, 0);
    EXPECT_LE(r.roundtripUs, r.roundtripTime * 1000);
    // Together with the line above this pins the rounding: 34 us reported as 1 ms passes, since 0
    // <= 34 <= 1000. A printed time of 0 passes as well, with a lower bound of -1000.
    EXPECT_GE(r.roundtripUs, (r.roundtripTime - 1) * 1000);
    EXPECT_LT(Clock::now() - t0, 20s);
}

TEST_F(PingProbeTest, EngineEchoOfLoopbackIsReportedAfterTheFirstPoll) {
    std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
    // The IPv6 address joins only where the machine has that loopback; elsewhere the probe would
    // fail for reasons outside the code under test.
    if (gc::test::HasIpv6Loopback()) hosts.push_back("::1");
    for (const auto& host : hosts) {
        const auto t0 = Clock::now();
        const PingResult r = await(debuger->sendOrvelPing(host, 2500, {}));
        const auto took = Clock::now() - t0;
        EXPECT_EQ(r.status, "Ping: orvel ok") << host;
        EXPECT_TRUE(r.success) << host;
        EXPECT_GE(r.roundtripTime, 1) << host;
        // The kernel-stamped round trip to the microsecond, within the millisecond it was rounded
        // up to: not the 50 ms poll.
        EXPECT_GE(r.roundtripUs, 0) << host;
        EXPECT_LE(r.roundtripUs, r.roundtripTime * 1000) << host;
        EXPECT_GE(r.roundtripUs, (r.roundtripTime - 1) * 1000) << host;
        // A loopback reply is there long before the first poll, which comes after one 50 ms wait.
        EXPECT_GE(took, 50ms) << host;
        // Ending within the time-out shows that the reply ended the wait, not the deadline.
        EXPECT_LT(took, 2500ms) << host;
        EXPECT_TRUE(TaskExt::IsMainThread());
    }
}

// The engine method reports failure and cancellation alike as a result with a status, so await can
// call Result() here without an exception. The composite probe differs: it lets a cancellation out
// as an exception.
TEST_F(PingProbeTest, EngineMethodFailuresBecomeResults) {
    {
        const PingResult r = await(debuger->sendOrvelPing("", 2500, {}));
        EXPECT_EQ(r.status, "Ping: resolve failed");
        EXPECT_EQ(r.roundtripTime, -1);
    }
    {
        // Cancelled before the start: the switch to the main thread fails at once.
        eng::CancellationTokenSource src;
        src.Cancel();
        const PingResult r = await(debuger->sendOrvelPing("127.0.0.1", 2500, src.Token()));
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.status, "Ping: orvel eng::OperationCanceledException");
    }
    {
        // Cancelled while the first poll wait runs.
        eng::CancellationTokenSource src;
        const auto t0 = Clock::now();
        auto task = debuger->sendOrvelPing("127.0.0.1", 2500, src.Token());
        // The main thread has not been pumped since the call, so the task cannot yet have reported
        // the loopback reply, however quickly that came.
        src.Cancel();
        const PingResult r = await(task);
        EXPECT_EQ(r.status, "Ping: orvel eng::OperationCanceledException");
        EXPECT_EQ(r.roundtripTime, -1);
        EXPECT_LT(Clock::now() - t0, 2500ms);
    }
}

// Checks when the composite probe ends: a success from either method returns early, while a double
// failure is held back until the time-out has passed.
TEST_F(PingProbeTest, CompositeProbeTiming) {
    const std::string ok = standIn("ok", printFixture(po::kIputilsV4));
    const std::string fails = standIn("fails", printFixture(po::kToyboxNoSocket));
    struct Case {
        const char* label;
        std::string host;
        std::vector<PingCommand> table;
        int32_t timeoutMs;
        std::string status;
        bool success;
        bool lastsTimeout;
    };
    // Two paths that do not exist, so the system method fails without running anything and the
    // engine gets its turn.
    const std::vector<PingCommand> none = {PingCommand(missing("1"), ""), PingCommand(missing("2"), "ping ")};
    // When both methods fail, the status joins the two reasons with the engine's first, although
    // the system method was tried before it.
    const Case cases[] = {
        {"system success: the engine does not run", "127.0.0.1", {PingCommand(ok, "")}, 3000, "Ping: system ok", true,
         false},
        {"engine success returns at once", "127.0.0.1", none, 3000, "Ping: orvel ok", true, false},
        {"engine success after a failing program", "127.0.0.1", {PingCommand(fails, "")}, 3000, "Ping: orvel ok", true,
         false},
        {"both fail fast: the probe lasts its time-out", "", none, 800, "Ping: resolve failed; Ping: invalid host",
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        usePrograms(c.table);
        const auto t0 = Clock::now();
        const PingResult r = await(debuger->sendTraditionalPing(c.host, c.timeoutMs, {}));
        const auto took = Clock::now() - t0;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.success, c.success);
        if (c.success) EXPECT_GE(r.roundtripTime, 0);
        else EXPECT_EQ(r.roundtripTime, -1);
        if (c.lastsTimeout) {
            EXPECT_GE(took, std::chrono::milliseconds(c.timeoutMs));
            EXPECT_LT(took, std::chrono::milliseconds(c.timeoutMs) + 10s);
        } else {
            // Half a second under the time-out, 2500 ms for these rows, separates an early return
            // from one that waited the time-out through.
            EXPECT_LT(took, std::chrono::milliseconds(c.timeoutMs) - 500ms);
        }
        EXPECT_TRUE(TaskExt::IsMainThread());
    }
}

TEST_F(PingProbeTest, CompositeProbeEndsWithCancellationError) {
    usePrograms({PingCommand(missing("1"), "")});
    {
        eng::CancellationTokenSource src;
        src.Cancel();
        auto task = debuger->sendTraditionalPing("127.0.0.1", 2500, src.Token());
        // An ASSERT, so that Result() below is called only on a finished task.
        ASSERT_TRUE(eng::PumpUntilDone(task, 10s));
        EXPECT_THROW(task.Result(), eng::OperationCanceledException);
    }
    {
        // Both methods fail at once; the cancel lands in the final wait (or before it).
        eng::CancellationTokenSource src;
        const auto t0 = Clock::now();
        // The empty host is refused by both methods, so nothing but the closing wait of up to 5 s
        // keeps this task alive.
        auto task = debuger->sendTraditionalPing("", 5000, src.Token());
        // Pumping lets the task get past both failures and into that wait before the cancel
        // arrives.
        gc::test::PumpFor(200ms);
        src.Cancel();
        ASSERT_TRUE(eng::PumpUntilDone(task, 10s));
        EXPECT_THROW(task.Result(), eng::OperationCanceledException);
        // Clearly below the 5000 ms time-out, so it was the cancel that ended the wait.
        EXPECT_LT(Clock::now() - t0, 4000ms);
    }
}

TEST_F(PingProbeTest, RealCompositeProbeOfLoopback) {
    // SetUp left the default record in place, so this runs the built-in command table; the status
    // shows that the system method answered.
    const PingResult r = await(debuger->sendTraditionalPing("127.0.0.1", 2500, {}));
    EXPECT_TRUE(r.success) << r.status;
    EXPECT_EQ(r.status, "Ping: system ok");
}

// Each method asks only its own ways: the program (a stand-in that logs its runs), the echo (a
// fake host whose StartPing is counted). A failed probe lasts its time-out, an answered one not.
TEST_F(PingProbeTest, EachMethodUsesOnlyItsOwnWays) {
    const std::string ok = standIn("ok", printFixture(po::kIputilsV4));
    const std::string fails = standIn("fails", printFixture(po::kToyboxNoSocket));
    const std::string ranOk = "ok -c 1 -W 1 127.0.0.1\n", ranFails = "fails -c 1 -W 1 127.0.0.1\n";
    constexpr int32_t kTimeoutMs = 1000;
    struct Case {
        const char* label;
        PingMethod method;
        std::string host;
        // Points at ok or fails above, which outlive the table.
        const std::string* program;
        bool echoAnswers;
        bool success;
        std::string status;
        // The method the result is credited to. In Auto it is the one that answered, and Engine
        // when both failed.
        PingMethod from;
        std::string ran;
        int echoes;
        // Shows whose time was kept: 34 comes from the program's fixture, 3250 from the fake echo,
        // -1 from a failure.
        int64_t roundtripUs;
    };
    const std::string exitStatus = "Ping: exit 1 ping: socket SOCK_DGRAM 1: Permission denied";
    // The way a row must not use is mostly set up to succeed: the system rows have an echo that
    // would answer, the engine rows a program that would. A wrong turn therefore changes the
    // outcome as well as the counts.
    const Case cases[] = {
        {"auto: the program answers, no echo", PingMethod::Auto, "127.0.0.1", &ok, true, true, "Ping: system ok",
         PingMethod::System, ranOk, 0, 34},
        {"auto: the program fails, the echo answers", PingMethod::Auto, "127.0.0.1", &fails, true, true,
         "Ping: orvel ok", PingMethod::Engine, ranFails, 1, 3250},
        {"auto: both fail, both reasons", PingMethod::Auto, "127.0.0.1", &fails, false, false,
         "Ping: orvel failed; " + exitStatus, PingMethod::Engine, ranFails, 1, -1},
        {"system: the program answers", PingMethod::System, "127.0.0.1", &ok, true, true, "Ping: system ok",
         PingMethod::System, ranOk, 0, 34},
        {"system: the program fails, no echo", PingMethod::System, "127.0.0.1", &fails, true, false, exitStatus,
         PingMethod::System, ranFails, 0, -1},
        {"system: an unsafe host starts nothing", PingMethod::System, "", &ok, true, false, "Ping: invalid host",
         PingMethod::System, "", 0, -1},
        {"engine: the echo answers, no program", PingMethod::Engine, "127.0.0.1", &ok, true, true, "Ping: orvel ok",
         PingMethod::Engine, "", 1, 3250},
        {"engine: the echo fails, no program", PingMethod::Engine, "127.0.0.1", &ok, false, false,
         "Ping: orvel failed", PingMethod::Engine, "", 1, -1},
        // Refused before any lookup: the resolver is never asked.
        {"engine: a host it cannot resolve", PingMethod::Engine, "", &ok, true, false, "Ping: resolve failed",
         PingMethod::Engine, "", 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(logPath());
        // A new host for each row starts the count at zero. The test keeps its own shared pointer,
        // so it can read the record after the configuration has taken the other.
        auto echo = std::make_shared<EchoServices>(c.echoAnswers);
        Debuger::Config config;
        config.pingCommands = {PingCommand(*c.program, "")};
        config.pingMethod = c.method;
        config.host = echo;
        Debuger::Configure(std::move(config));

        const auto t0 = Clock::now();
        const PingResult r = await(debuger->sendTraditionalPing(c.host, kTimeoutMs, {}));
        const auto took = Clock::now() - t0;
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.method, c.from);
        EXPECT_EQ(r.roundtripUs, c.roundtripUs);
        EXPECT_EQ(ranLog(), c.ran);
        EXPECT_EQ(echo->started.size(), static_cast<std::size_t>(c.echoes));
        for (const auto& address : echo->started) EXPECT_EQ(address, "127.0.0.1");
        if (c.success) {
            // Half the time-out, 500 ms, is the limit for an answer; a failure has to last between
            // 1000 and 2000 ms.
            EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs / 2));
        } else {
            EXPECT_GE(took, std::chrono::milliseconds(kTimeoutMs));
            EXPECT_LT(took, std::chrono::milliseconds(2 * kTimeoutMs));
        }
    }
    // Lets go of the last row's fake host. The plain TEST cases further down have no SetUp that
    // would do it for them.
    Debuger::Configure({});
}

// The engine method with the engine's own echo on loopback, and with an echo the kernel refuses
// (a socket kind this machine does not allow): never the program.
TEST_F(PingProbeTest, EngineMethodWithTheRealEcho) {
    const bool dgram = canOpenIcmp(SOCK_DGRAM), raw = canOpenIcmp(SOCK_RAW);
    if (!dgram && !raw) GTEST_SKIP() << "neither a datagram ICMP socket (net.ipv4.ping_group_range) nor CAP_NET_RAW";
    const std::string program = standIn("ok", printFixture(po::kIputilsV4));
    // Configures and runs one engine-only probe. The working program stays in the table on
    // purpose, so that the empty log at the end proves it was passed over.
    const auto probe = [&](std::shared_ptr<eng::host::Services> host, int32_t timeoutMs) {
        Debuger::Config config;
        config.pingCommands = {PingCommand(program, "")};
        config.pingMethod = PingMethod::Engine;
        config.host = std::move(host);
        Debuger::Configure(std::move(config));
        return await(debuger->sendTraditionalPing("127.0.0.1", timeoutMs, {}));
    };
    {
        const PingResult r = probe(nullptr, 2500);
        EXPECT_TRUE(r.success) << r.status;
        EXPECT_EQ(r.status, "Ping: orvel ok");
        EXPECT_EQ(r.method, PingMethod::Engine);
        EXPECT_GE(r.roundtripUs, 0);
        EXPECT_LE(r.roundtripUs, r.roundtripTime * 1000);
    }
    // A refusal can be provoked only when exactly one socket kind is allowed: the echo is then
    // forced into the other. With both allowed there is nothing to refuse, and this part is left
    // out.
    if (dgram != raw) {
        auto refused = std::make_shared<EchoServices>(dgram ? eng::IcmpEcho::Mode::Raw : eng::IcmpEcho::Mode::Datagram);
        const auto t0 = Clock::now();
        const PingResult r = probe(refused, 600);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.status, "Ping: orvel failed");
        EXPECT_EQ(r.method, PingMethod::Engine);
        EXPECT_EQ(refused->started.size(), 1u);
        // The refused echo fails at once, yet the composite probe still lasts its 600 ms.
        EXPECT_GE(Clock::now() - t0, 600ms);
    }
    EXPECT_EQ(ranLog(), "");
    Debuger::Configure({});
}

TEST(WaitFailedPingTimeoutTest, WaitsOutTheRestOfTheTimeOut) {
    // Converts the table's milliseconds into clock ticks, 10,000 to the millisecond.
    const int64_t msTicks = 10'000;
    struct Case {
        const char* label;
        bool success;
        int64_t startAgoMs;  // negative: a start in the future (the wall clock was set back)
        int32_t timeoutMs;
        std::chrono::milliseconds atLeast, below;
    };
    // The wait is the time-out less the time already gone: a start 300 ms ago with 700 ms leaves
    // 400, checked as 395 to allow for small clock differences. A start 3000 ms ago with 1000
    // leaves nothing. A start one hour ahead would leave 3,600,600 ms by plain subtraction, so the
    // wait has to be capped.
    const Case cases[] = {
        {"success returns at once", true, 0, 5000, 0ms, 2000ms},
        {"the rest of the time-out", false, 300, 700, 395ms, 5000ms},
        {"time-out already over", false, 3000, 1000, 0ms, 500ms},
        {"zero time-out", false, 0, 0, 0ms, 500ms},
        {"a start in the future waits no longer than the time-out", false, -3'600'000, 600, 0ms, 5000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const PingResult in{c.success, c.success ? 5 : -1, "Ping: x"};
        const auto t0 = Clock::now();
        // Subtracting a negative startAgoMs moves the start into the future, which is how the last
        // row is made.
        const PingResult r = await(Debuger::waitFailedPingTimeout(in, eng::clock::UtcNowTicks() - c.startAgoMs * msTicks, c.timeoutMs, {}));
        const auto took = Clock::now() - t0;
        // The wait only delays: the result has to come out as it went in, whether it was a success
        // or a failure.
        EXPECT_EQ(r.success, in.success);
        EXPECT_EQ(r.roundtripTime, in.roundtripTime);
        EXPECT_EQ(r.status, in.status);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
    }
}

TEST(WaitFailedPingTimeoutTest, CancellationEndsTheWaitWithAnError) {
    eng::CancellationTokenSource src;
    auto task = Debuger::waitFailedPingTimeout(PingResult{false, -1, "Ping: x"}, eng::clock::UtcNowTicks(), 10'000, src.Token());
    // The start is now and the time-out 10 s, so the task must still be waiting; if it were done
    // already, the cancel below would test nothing.
    EXPECT_FALSE(task.IsCompleted());
    src.Cancel();
    // The 5 s limit is half the time-out, so the task can finish within it only through the
    // cancel.
    ASSERT_TRUE(eng::PumpUntilDone(task, 5s));
    EXPECT_THROW(task.Result(), eng::OperationCanceledException);
}

}  // namespace
