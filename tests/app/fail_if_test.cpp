// --fail-if gates: met and violated gates over a hand-made snapshot, their lines and their JSON,
// and the expressions refused with a message naming them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "App/fail_if.hpp"

namespace {

// The numbers agree with each other: 200 pings completed less 193 received are 7 lost, and 7 of
// 200 is 3.5%. Heartbeat and ping times are in milliseconds, the downtime in seconds. The longest
// downtime is not set, and the cases below expect it to read as 0.
Monitor::MonitorSnapshot snapshot() {
    Monitor::MonitorSnapshot s;
    s.state = Monitor::LinkState::Reconnecting;
    s.heartbeat.count = 40;
    s.heartbeat.p95 = 63.2;
    s.heartbeat.mean = 0.4567;
    s.heartbeatsTimedOut = 2;
    s.ping.p99 = 12;
    s.pingsCompleted = 200;
    s.pingsReceived = 193;
    s.pingLossPercent = 3.5;
    s.outageCount = 1;
    s.reconnectCount = 3;
    s.totalDowntimeSeconds = 4.25;
    return s;
}

}  // namespace

TEST(FailIf, GatesAreMetOrViolatedWithTheValueInTheGatesUnit) {
    // passed is the opposite of the expression's truth: 63.2 > 50 is true, so that gate is
    // violated and passed is false. The shown value is converted to the unit the gate was written
    // in, so 0.4567 ms against a bound in us reads 456.7 us, and 63.2 ms against one in s reads
    // 0.063 s.
    const struct {
        const char* expression;
        bool passed;
        const char* shown;
    } cases[] = {
        {"heartbeat.p95>50ms", false, "63.2 ms"},
        {"heartbeat.p95 > 0.07 s", true, "0.063 s"},
        {"heartbeat.p95<=63.2ms", false, "63.2 ms"},  // the gate holds at its bound
        {"heartbeat.p95<63.2ms", true, "63.2 ms"},
        {"heartbeat.mean>=400us", false, "456.7 us"},
        {"heartbeat.timedOut>0", false, "2"},
        {"heartbeat.count<10", true, "40"},
        {"ping.loss>1%", false, "3.5%"},
        {"ping.loss>5%", true, "3.5%"},
        {"ping.lost==7", false, "7"},
        {"ping.p99>=20ms", true, "12 ms"},
        {"outages>0", false, "1"},
        {"reconnects>2", false, "3"},
        {"downtime>5s", true, "4.25 s"},
        {"downtime.longest>0ms", true, "0 ms"},
        {"state!=connected", false, "reconnecting"},
        {"state==connected", true, "reconnecting"},
        {"state==reconnecting", false, "reconnecting"},
        {"state!=gave_up", false, "reconnecting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const auto gate = app::ParseFailIf(c.expression);
        const auto r = app::EvaluateFailIf(gate, snapshot());
        EXPECT_EQ(r.passed, c.passed);
        EXPECT_EQ(r.shown, c.shown);
    }
    // The spaces around the operator are dropped from the printed gate, so one gate reads the same
    // however it was typed.
    const auto r = app::EvaluateFailIf(app::ParseFailIf("heartbeat.p95 > 50ms"), snapshot());
    EXPECT_EQ(app::FailIfLine(r), "fail-if heartbeat.p95>50ms: 63.2 ms");
}

TEST(FailIf, ChecksJsonHasEachGateAndItsResult) {
    std::vector<app::FailIfResult> results;
    for (const char* e : {"heartbeat.p95>50ms", "outages>2", "ping.loss>1%", "state!=connected"})
        results.push_back(app::EvaluateFailIf(app::ParseFailIf(e), snapshot()));
    const auto j = app::FailIfJson(results);
    // Comparing the dumped text also fixes the order of the members: gate, value, unit, passed. A
    // plain nlohmann::json object would sort them by name and put passed before unit. The unit
    // appears for the duration and the percentage, and is left out for the count and the state.
    EXPECT_EQ(j.dump(), R"([{"gate":"heartbeat.p95>50ms","value":63.2,"unit":"ms","passed":false},)"
                        R"({"gate":"outages>2","value":1,"passed":true},)"
                        R"({"gate":"ping.loss>1%","value":3.5,"unit":"%","passed":false},)"
                        R"({"gate":"state!=connected","value":"reconnecting","passed":false}])");
}

TEST(FailIf, MalformedExpressionsAreRefusedNamingThem) {
    // In the >> case the first > is taken as the operator and the rest, >50ms, as the value, hence
    // the complaint about a number. A minus sign is refused the same way, so a bound cannot be
    // negative.
    const struct {
        const char* expression;
        const char* names;
    } cases[] = {
        {"heartbeat.p95", "expected KEY OP VALUE"},
        {">50ms", "expected KEY OP VALUE"},
        {"heartbeat.p95>", "no value"},
        {"heartbeat.p95=50ms", "unknown operator '='"},
        {"heartbeat.p95>>50ms", "does not start with a number"},
        {"heartbeat.p96>50ms", "unknown key 'heartbeat.p96'"},
        {"latency>50ms", "unknown key 'latency'"},
        {"heartbeat.p95>50", "is a duration: give a unit"},
        {"heartbeat.p95>50kg", "'kg' is not a unit of heartbeat.p95"},
        {"heartbeat.p95>50%", "'%' is not a unit"},
        {"ping.loss>1", "is a percentage"},
        {"ping.loss>1ms", "is a percentage"},
        {"outages>0s", "is a count: no unit"},
        {"outages>-1", "does not start with a number"},
        {"outages>abc", "does not start with a number"},
        {"state>connected", "state takes == or != only"},
        {"state!=online", "unknown state 'online'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        try {
            app::ParseFailIf(c.expression);
            // Reached only when nothing was thrown. An exception of a type not derived from
            // std::invalid_argument is not caught below and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            // The message must start with the option and the expression exactly as typed, so that
            // one bad gate among several can be found.
            EXPECT_EQ(what.rfind(std::string("--fail-if '") + c.expression + "': ", 0), 0u) << what;
            EXPECT_NE(what.find(c.names), std::string::npos) << what;
        }
    }
}
