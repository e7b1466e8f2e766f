// The round-trip column of the endpoint list: while the list is open each endpoint is probed with
// the composite probe, one probe at a time and at most one every 5 s each, and its last round
// trip is shown beside its caption; closing the list stops the probes. Endpoints on loopback: a
// stand-in ping program answers for two of them; the third never answers (the engine's echo on
// loopback always would, so its probe is held until the time-out instead).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include "Engine/runtime/async.hpp"
#include "tests/panel/panel_fixture.hpp"
#include "tests/ping/stand_in.hpp"
#include "tests/support/test_support.hpp"

using namespace paneltest;

namespace {

constexpr const char* kSilent = "127.0.0.3";

struct ProbeLog {
    std::map<std::string, int> started;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> startedAt;
    int cancelled = 0;
};

eng::Task<Debuger::PingResult> probeOf(Debuger* console, ProbeLog* log, std::string host, int32_t timeoutMs,
                                       eng::CancellationToken token) {
    ++log->started[host];
    log->startedAt[host].push_back(std::chrono::steady_clock::now());
    if (host != kSilent) co_return co_await console->sendTraditionalPing(host, timeoutMs, token);
    try {
        co_await eng::Delay(std::chrono::milliseconds(timeoutMs), token);
    } catch (...) {
        ++log->cancelled;
        throw;
    }
    co_return Debuger::PingResult{false, -1, "Ping: timeout"};
}

std::string columnText(const eng::gui::HeadlessBackend& backend, const std::string& caption) {
    const auto& pass = backend.LastPass();
    // In the list: the caption's button, then in the same row the column's text.
    for (size_t i = 0; i + 4 < pass.size(); ++i)
        if (pass[i].kind == eng::gui::Widget::Button && pass[i].text == caption && pass[i + 1].kind == eng::gui::Widget::Gap &&
            pass[i + 2].kind == eng::gui::Widget::Column && pass[i + 4].kind == eng::gui::Widget::Text)
            return pass[i + 4].text;
    return "(none)";
}

}  // namespace

TEST_F(ConsoleFixture, EndpointListShowsEachEndpointsLastRoundTripWhileOpen) {
    const bool v6 = gc::test::HasIpv6Loopback();
    gc::test::TempDir dir;
    // The ping program's reply by the host it is given last.
    const auto ping = gc::test::WriteScript(dir.Path(), "ping",
                                            "for a; do host=$a; done\n"
                                            "case $host in 127.0.0.2) echo 'time=12.3 ms' ;; *) echo 'time=0.034 ms' ;; esac");
    configure([&](Debuger::Config& c) {
        c.connectOptions = {Debuger::ConnectOption("SEA", "127.0.0.2", 50000, 40372),
                            Debuger::ConnectOption("SEA-IP", v6 ? "::1" : "127.0.0.4", 50000, 40372),
                            Debuger::ConnectOption("EU", kSilent, 50000, 30383)};
        c.pingCommands = {Debuger::PingCommand(ping, "")};
    });
    ProbeLog log;
    inst->endpointProbe = [this, &log](std::string host, int32_t timeoutMs, eng::CancellationToken token) {
        return probeOf(inst.get(), &log, std::move(host), timeoutMs, std::move(token));
    };

    frame();
    EXPECT_TRUE(log.started.empty()) << "nothing is probed while the list is folded";
    press("SEA");  // unfolds the list
    for (const char* name : {"SEA", "SEA-IP", "EU"}) EXPECT_EQ(columnText(backend, name), "-") << name;

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(frames([&] {
        return columnText(backend, "SEA") == "12.3 ms" && columnText(backend, "SEA-IP") == "0.034 ms" &&
               columnText(backend, "EU") == "timeout";
    })) << columnText(backend, "SEA") << " | " << columnText(backend, "SEA-IP") << " | " << columnText(backend, "EU");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 2400ms) << "the silent endpoint times out after 2.5 s";
    EXPECT_LT(took, 4500ms) << "before its next probe would start";
    for (const char* host : {"127.0.0.2", kSilent}) EXPECT_EQ(log.started[host], 1) << host << ": one every 5 s";
    EXPECT_EQ(log.started.size(), 3u);

    // Its next probe starts 5 s after the first; closing the list cancels it and starts no other.
    ASSERT_TRUE(frames([&] { return log.started[kSilent] == 2; }, 4s));
    // 100 ms early, 900 ms late for a loaded machine: 2.5 s or 10 s fails.
    const auto gap = log.startedAt[kSilent][1] - log.startedAt[kSilent][0];
    EXPECT_GE(gap, 4900ms) << "one probe every 5 s";
    EXPECT_LT(gap, 5900ms) << "one probe every 5 s";
    press("EU");  // chooses EU, which folds the list
    EXPECT_TRUE(frames([&] { return log.cancelled == 1; }, 1s));
    frames([] { return false; }, 300ms);
    EXPECT_EQ(log.started[kSilent], 2);
    EXPECT_EQ(columnText(backend, "EU"), "(none)");
    EXPECT_EQ(inst->selectedConnectIndex, 2);
    inst->selectedConnectIndex = 0;
    inst->endpointProbe = {};
}
