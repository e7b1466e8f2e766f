// The headless console's loop runs a frame when something is due and sleeps otherwise: lines of
// other threads still reach standard output at once, --run-for and a signal end it on time, and
// its threads sleep in the kernel between heartbeats.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Engine/platform/process.hpp"
#include "Tools/gateway-sim/gateway_sim.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Instrumented code runs several times slower; the thread sanitizer adds a thread of its own.
constexpr int64_t kIdleBudgetNs = 50'000'000;
#else
constexpr int64_t kIdleBudgetNs = 10'000'000;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kMostThreads = 7;
#else
constexpr std::size_t kMostThreads = 6;
#endif

std::vector<std::string> consoleArgs(const gcsim::GatewaySim& sim, const gc::test::TempDir& dir, double runFor) {
    std::vector<std::string> args{"--headless", "--connect", "SEA", "--endpoint", "SEA=127.0.0.1:" + std::to_string(sim.Port()),
                                  "--reachability", "lan", "--data-dir", dir.Str(), "--no-redact"};
    if (runFor > 0) {
        args.push_back("--run-for");
        args.push_back(std::to_string(runFor));
    }
    return args;
}

// Milliseconds since local midnight, as the log's stamps count them.
int64_t localMsOfDay() {
    const auto now = std::chrono::system_clock::now();
    const time_t t = std::chrono::system_clock::to_time_t(now);
    tm local{};
    localtime_r(&t, &local);
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 + ms;
}

// Nanoseconds each thread of the process has run, by thread id (the scheduler's own count).
std::map<std::string, int64_t> threadRunTimes(pid_t pid) {
    std::map<std::string, int64_t> times;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "schedstat");
        int64_t ns = 0;
        if (in >> ns) times[task.path().filename().string()] = ns;
    }
    return times;
}

bool waitForLine(eng::ChildProcess& p, const std::string& text, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (p.StandardOutput().find(text) == std::string::npos && Clock::now() < deadline && !p.HasExited()) p.WaitForExit(20ms);
    return p.StandardOutput().find(text) != std::string::npos;
}

}  // namespace

TEST(HeadlessLoop, LinesOfOtherThreadsArePrintedAtOnceAndEveryThreadSleepsBetweenHeartbeats) {
    gcsim::GatewaySim sim;
    sim.Start();
    gc::test::TempDir dir;
    eng::ChildProcess p(GC_CONSOLE_EXE, consoleArgs(sim, dir, 0));
    p.Start();
    ASSERT_TRUE(waitForLine(p, "Connect success>SEA", 15s)) << p.StandardOutput() << p.StandardError();

    // The heartbeat's lines are logged on the link's threads while the loop sleeps: each must be on
    // standard output within 10 ms of its stamp (read every millisecond; the stamp is truncated to
    // the millisecond).
    const std::regex stamped(R"(\[(\d\d):(\d\d):(\d\d)\.(\d{3})\] (received heartbeat|heartbeat latency)[^\n]*)");
    std::vector<int64_t> lags;
    std::size_t seen = p.StandardOutput().size();
    std::map<std::string, int64_t> idleBefore;
    const auto deadline = Clock::now() + 20s;
    while (lags.size() < 4 && Clock::now() < deadline && !p.HasExited()) {
        p.WaitForExit(1ms);
        const int64_t readAt = localMsOfDay();
        const std::string& out = p.StandardOutput();
        const auto lineEnd = out.rfind('\n');
        if (lineEnd == std::string::npos || lineEnd + 1 <= seen) continue;
        const std::string fresh = out.substr(seen, lineEnd + 1 - seen);
        seen = lineEnd + 1;
        for (std::sregex_iterator m(fresh.begin(), fresh.end(), stamped), end; m != end; ++m) {
            const int64_t at = ((std::stoll((*m)[1]) * 60 + std::stoll((*m)[2])) * 60 + std::stoll((*m)[3])) * 1000 + std::stoll((*m)[4]);
            lags.push_back((readAt - at + 86'400'000) % 86'400'000);
        }
        if (lags.size() == 2 && idleBefore.empty()) idleBefore = threadRunTimes(p.Pid());
    }
    ASSERT_EQ(lags.size(), 4u) << p.StandardOutput();
    for (int64_t lag : lags) {
        EXPECT_GE(lag, 0);
        EXPECT_LE(lag, 12) << "a line waited for a frame";
    }

    // Between the first heartbeat and the second (5 s, with pings every 1.5 s), no thread ran for
    // more than 10 ms (uninstrumented): nothing turns without work.
    ASSERT_FALSE(idleBefore.empty());
    const auto idleAfter = threadRunTimes(p.Pid());
    for (const auto& [tid, before] : idleBefore) {
        const auto after = idleAfter.find(tid);
        if (after == idleAfter.end()) continue;
        EXPECT_LE(after->second - before, kIdleBudgetNs) << "thread " << tid << " ran " << (after->second - before) / 1000 << " µs";
    }
    EXPECT_LE(idleAfter.size(), kMostThreads) << "main, I/O and four pool threads";
    p.Kill();
}

TEST(HeadlessLoop, RunForAndSigtermEndOnTime) {
    gcsim::GatewaySim sim;
    sim.Start();
    {
        SCOPED_TRACE("--run-for 2");
        gc::test::TempDir dir;
        eng::ChildProcess p(GC_CONSOLE_EXE, consoleArgs(sim, dir, 2));
        const auto start = Clock::now();
        p.Start();
        ASSERT_TRUE(p.WaitForExit(20s));
        const auto took = Clock::now() - start;
        EXPECT_EQ(p.ExitCode(), 0) << p.StandardError();
        EXPECT_GE(took, 2s);
        EXPECT_LT(took, 3900ms) << "the end of the run waited for something else";
    }
    {
        SCOPED_TRACE("SIGTERM");
        gc::test::TempDir dir;
        eng::ChildProcess p(GC_CONSOLE_EXE, consoleArgs(sim, dir, 0));
        p.Start();
        ASSERT_TRUE(waitForLine(p, "Connect success>SEA", 15s)) << p.StandardError();
        p.WaitForExit(1500ms);  // into the sleep between heartbeats
        const auto sent = Clock::now();
        ::kill(p.Pid(), SIGTERM);
        ASSERT_TRUE(p.WaitForExit(10s));
        EXPECT_EQ(p.ExitCode(), 0);
        EXPECT_LT(Clock::now() - sent, 1s) << "the signal waited for a frame";
    }
}
