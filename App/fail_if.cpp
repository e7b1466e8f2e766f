/*
 * Parses pass/fail expressions over the link monitor's figures, evaluates them against a snapshot
 * and formats the outcome as text or JSON. One table maps each key to its kind and to a function
 * that reads the figure; parsing uses the kind to decide which operators and units are legal, and
 * evaluation uses the reader. Every problem with an expression is raised while parsing, so
 * evaluation relies on gates that came from the parser. Results carry their gate along, which lets
 * the output functions look up the kind again.
 */
#include "App/fail_if.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>

namespace app {

// Written by hand, apart from the table in keys(): a key added, renamed or removed there must be
// changed here too, or the help and the parser disagree.
const char* const kFailIfKeys =
    "heartbeat.{last,min,mean,max,mdev,smoothed,jitter,p50,p95,p99} (duration: us, ms, s), "
    "heartbeat.{count,timedOut,late,stale} (count), "
    "ping.{last,min,mean,max,mdev,smoothed,jitter,p50,p95,p99} (duration), "
    "ping.{completed,received,lost} (count), ping.loss, ping.lossLastMinute (percent: %), "
    "outages, reconnects (count), downtime, downtime.longest (duration), state (== or != a state: "
    "idle, connecting, connected, reconnecting, gave_up, closed)";

namespace {

using Monitor::MonitorSnapshot;
using Monitor::RoundTripSeries;

enum class Kind { Duration, Percent, Count, State };

// read is empty for a State key, since a state is not a number. Calling it would throw
// std::bad_function_call, so code must branch on kind first.
struct Key {
    Kind kind;
    // Durations in milliseconds, percents in percent, counts as counts.
    std::function<double(const MonitorSnapshot&)> read;
};

// Built on the first call and kept on the heap without ever being destroyed, so references to its
// entries stay valid even during exit. The initialisation of a function-local static is
// thread-safe.
const std::map<std::string, Key>& keys() {
    static const auto* table = [] {
        auto* t = new std::map<std::string, Key>();
        using Summary = RoundTripSeries::Summary;
        // Pointers to members let one loop register each statistic for both series, heartbeat and
        // ping. The lambdas copy the pointer (f = field), because the loop's binding is gone by
        // the time they run.
        const std::pair<const char*, double Summary::*> series[] = {
            {"last", &Summary::last}, {"min", &Summary::min},       {"mean", &Summary::mean},
            {"max", &Summary::max},   {"mdev", &Summary::mdev},     {"smoothed", &Summary::smoothed},
            {"jitter", &Summary::jitter}, {"p50", &Summary::p50}, {"p95", &Summary::p95},
            {"p99", &Summary::p99}};
        for (const auto& [name, field] : series) {
            (*t)[std::string("heartbeat.") + name] = {Kind::Duration, [f = field](const MonitorSnapshot& s) { return s.heartbeat.*f; }};
            (*t)[std::string("ping.") + name] = {Kind::Duration, [f = field](const MonitorSnapshot& s) { return s.ping.*f; }};
        }
        // Wraps a reader of any numeric type so that all kinds share the double-returning
        // signature.
        const auto count = [](auto read) { return Key{Kind::Count, [read](const MonitorSnapshot& s) { return static_cast<double>(read(s)); }}; };
        (*t)["heartbeat.count"] = count([](const MonitorSnapshot& s) { return s.heartbeat.count; });
        (*t)["heartbeat.timedOut"] = count([](const MonitorSnapshot& s) { return s.heartbeatsTimedOut; });
        (*t)["heartbeat.late"] = count([](const MonitorSnapshot& s) { return s.heartbeatsLate; });
        (*t)["heartbeat.stale"] = count([](const MonitorSnapshot& s) { return s.heartbeatsStale; });
        (*t)["ping.completed"] = count([](const MonitorSnapshot& s) { return s.pingsCompleted; });
        (*t)["ping.received"] = count([](const MonitorSnapshot& s) { return s.pingsReceived; });
        (*t)["ping.lost"] = count([](const MonitorSnapshot& s) { return s.pingsCompleted - s.pingsReceived; });
        (*t)["outages"] = count([](const MonitorSnapshot& s) { return s.outageCount; });
        (*t)["reconnects"] = count([](const MonitorSnapshot& s) { return s.reconnectCount; });
        (*t)["ping.loss"] = {Kind::Percent, [](const MonitorSnapshot& s) { return s.pingLossPercent; }};
        (*t)["ping.lossLastMinute"] = {Kind::Percent, [](const MonitorSnapshot& s) { return s.pingLossLastMinutePercent; }};
        (*t)["downtime"] = {Kind::Duration, [](const MonitorSnapshot& s) { return s.totalDowntimeSeconds * 1000.0; }};
        (*t)["downtime.longest"] = {Kind::Duration, [](const MonitorSnapshot& s) { return s.longestDowntimeSeconds * 1000.0; }};
        (*t)["state"] = {Kind::State, nullptr};
        return t;
    }();
    return *table;
}

// Milliseconds per unit of a duration.
double unitMs(const std::string& unit) {
    // Both spellings of microseconds are accepted, "us" and the one with the micro sign U+00B5.
    // Any other text falls through to seconds, so the unit must have been checked by ParseFailIf.
    if (unit == "us" || unit == "\u00b5s") return 0.001;
    if (unit == "ms") return 1;
    return 1000;  // "s"
}

std::optional<Monitor::LinkState> parseState(const std::string& name) {
    using Monitor::LinkState;
    for (LinkState s : {LinkState::Idle, LinkState::Connecting, LinkState::Connected, LinkState::Reconnecting,
                        LinkState::GaveUp, LinkState::Closed})
        if (name == Monitor::LinkStateName(s)) return s;
    // ParseFailIf removes blanks before this is called, so a state name that the monitor writes
    // with a blank cannot match in the loop above; this spelling stands in for it.
    if (name == "gave_up") return LinkState::GaveUp;
    return std::nullopt;
}

// Three decimals at most, trailing zeros dropped: 63.2, 2, 0.005.
std::string number(double v) {
    // The fixed format always writes a decimal point for a finite value, so stripping zeros stops
    // there at the latest: 100 becomes "100.000", "100.", then "100". A tiny negative value such
    // as -0.0001 ends as "-0" and is turned into "0".
    std::string s = fmt::format("{:.3f}", v);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    if (s == "-0") s = "0";
    return s;
}

// Equality is exact, on unrounded doubles. Any operator not tested by name is taken as "!=", so op
// must be one that ParseFailIf accepted.
bool compare(double a, const std::string& op, double b) {
    if (op == ">") return a > b;
    if (op == ">=") return a >= b;
    if (op == "<") return a < b;
    if (op == "<=") return a <= b;
    if (op == "==") return a == b;
    return a != b;
}

}  // namespace

FailIfGate ParseFailIf(const std::string& expression) {
    FailIfGate g;
    for (char c : expression)
        if (c != ' ' && c != '\t') g.text += c;
    const auto bad = [&](const std::string& why) { return std::invalid_argument("--fail-if '" + expression + "': " + why); };

    // No key contains an operator character, so the first one found ends the key.
    const auto opAt = g.text.find_first_of("<>=!");
    if (opAt == std::string::npos || opAt == 0) throw bad("expected KEY OP VALUE, e.g. heartbeat.p95>50ms");
    g.key = g.text.substr(0, opAt);
    // A '=' directly after the first character belongs to the operator: "p95>=5" gives ">=", while
    // "p95>5" gives ">". A lone '=' or '!' is also cut out here and then refused by name.
    std::size_t valueAt = opAt + 1;
    if (valueAt < g.text.size() && g.text[valueAt] == '=') ++valueAt;
    g.op = g.text.substr(opAt, valueAt - opAt);
    if (g.op == "=" || g.op == "!") throw bad("unknown operator '" + g.op + "' (use > >= < <= == !=)");
    const std::string value = g.text.substr(valueAt);
    if (value.empty()) throw bad("no value after '" + g.op + "'");

    const auto it = keys().find(g.key);
    if (it == keys().end()) throw bad("unknown key '" + g.key + "' (the keys are listed in --help)");
    const Kind kind = it->second.kind;

    if (kind == Kind::State) {
        if (g.op != "==" && g.op != "!=") throw bad("state takes == or != only");
        const auto state = parseState(value);
        if (!state) throw bad("unknown state '" + value + "' (idle, connecting, connected, reconnecting, gave_up, closed)");
        // The monitor's own spelling is stored, not the user's, because EvaluateFailIf compares it
        // with LinkStateName's result.
        g.stateName = Monitor::LinkStateName(*state);
        return g;
    }

    // strtod alone would also accept a sign, "inf" and "nan"; testing the first character keeps
    // them out.
    if (!(value[0] >= '0' && value[0] <= '9') && value[0] != '.') throw bad("'" + value + "' does not start with a number of 0 or more");
    const char* begin = value.c_str();
    char* end = nullptr;
    g.threshold = std::strtod(begin, &end);
    // A lone "." passes the test above but gives strtod nothing to read, so end stays at begin.
    // "1e999" overflows to infinity and is refused as well.
    if (end == begin || !std::isfinite(g.threshold))
        throw bad("'" + value + "' does not start with a number of 0 or more");
    // Whatever strtod left over is the unit: "50ms" gives 50 and "ms", "1%" gives 1 and "%".
    g.unit = value.substr(static_cast<std::size_t>(end - begin));
    switch (kind) {
        case Kind::Duration:
            if (g.unit.empty()) throw bad(g.key + " is a duration: give a unit (us, ms, s), e.g. 50ms");
            if (g.unit != "us" && g.unit != "\u00b5s" && g.unit != "ms" && g.unit != "s")
                throw bad("'" + g.unit + "' is not a unit of " + g.key + " (us, ms, s)");
            break;
        case Kind::Percent:
            if (g.unit != "%") throw bad(g.key + " is a percentage: write it with %, e.g. 1%");
            break;
        case Kind::Count:
            if (!g.unit.empty()) throw bad(g.key + " is a count: no unit ('" + g.unit + "')");
            break;
        case Kind::State: break;
    }
    return g;
}

FailIfResult EvaluateFailIf(const FailIfGate& gate, const Monitor::MonitorSnapshot& snapshot) {
    FailIfResult r;
    r.gate = gate;
    // at() throws std::out_of_range for a key that is not in the table, which a gate from
    // ParseFailIf cannot have.
    const Key& key = keys().at(gate.key);
    if (key.kind == Kind::State) {
        const std::string now = Monitor::LinkStateName(snapshot.state);
        r.shown = now;
        // The inner equality is true when the gate's comparison holds, which means failure. With
        // state!=connected and a link that is reconnecting, both sides are false, so they are
        // equal and the gate fails.
        r.passed = !((gate.op == "==") == (now == gate.stateName));
        return r;
    }
    double value = key.read(snapshot);
    // The reader gives milliseconds and the threshold is in the gate's unit, so 63.2 becomes
    // 0.0632 for "s" and 63200 for "us". The comparison uses this unrounded value: 50.0004 ms
    // fails ">50ms" although it is shown as "50 ms".
    if (key.kind == Kind::Duration) value /= unitMs(gate.unit);
    // The gate names what fails the run: it passes while its comparison is false.
    r.passed = !compare(value, gate.op, gate.threshold);
    r.value = value;
    r.shown = number(value) + (gate.unit.empty() ? "" : gate.unit == "%" ? "%" : " " + gate.unit);
    return r;
}

std::string FailIfLine(const FailIfResult& r) { return "fail-if " + r.gate.text + ": " + r.shown; }

nlohmann::ordered_json FailIfJson(const std::vector<FailIfResult>& results) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& r : results) {
        nlohmann::ordered_json j;
        j["gate"] = r.gate.text;
        // The kind picks the JSON type: a string for a state, an integer for a count and a rounded
        // number for the rest.
        const Kind kind = keys().at(r.gate.key).kind;
        if (kind == Kind::State) j["value"] = r.shown;
        else if (kind == Kind::Count) j["value"] = static_cast<int64_t>(std::llround(r.value));
        else j["value"] = std::round(r.value * 1000.0) / 1000.0;
        if (!r.gate.unit.empty()) j["unit"] = r.gate.unit;
        j["passed"] = r.passed;
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace app
