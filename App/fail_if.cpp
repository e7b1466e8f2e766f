#include "App/fail_if.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>

namespace app {

const char* const kFailIfKeys =
    "heartbeat.{last,min,mean,max,mdev,smoothed,jitter,p50,p95,p99} (duration: us, ms, s), "
    "heartbeat.{count,timedOut,late,stale,duplicate} (count), "
    "ping.{last,min,mean,max,mdev,smoothed,jitter,p50,p95,p99} (duration), "
    "ping.{completed,received,lost} (count), ping.loss, ping.lossLastMinute (percent: %, 0 to 100), "
    "outages, reconnects (count), downtime, downtime.longest (duration), state (== or != a state: "
    "idle, connecting, connected, reconnecting, gave_up, closed). Numbers in plain decimal, counts "
    "whole. A round trip or loss with no samples (no heartbeat or ping answered or completed) "
    "fails its gate whatever the comparison (\"no samples\")";

namespace {

using Monitor::MonitorSnapshot;
using Monitor::RoundTripSeries;

enum class Kind { Duration, Percent, Count, State };

struct Key {
    Kind kind;
    // Durations in milliseconds, percents in percent, counts as counts.
    std::function<double(const MonitorSnapshot&)> read;
    // The samples the value is taken over; null where there always is a value.
    std::function<int64_t(const MonitorSnapshot&)> samples = nullptr;
    const char* noSamples = nullptr;  // what was missing: "no heartbeat answered"
};

const std::map<std::string, Key>& keys() {
    static const auto* table = [] {
        auto* t = new std::map<std::string, Key>();
        using Summary = RoundTripSeries::Summary;
        const std::pair<const char*, double Summary::*> series[] = {
            {"last", &Summary::last}, {"min", &Summary::min},       {"mean", &Summary::mean},
            {"max", &Summary::max},   {"mdev", &Summary::mdev},     {"smoothed", &Summary::smoothed},
            {"jitter", &Summary::jitter}, {"p50", &Summary::p50}, {"p95", &Summary::p95},
            {"p99", &Summary::p99}};
        for (const auto& [name, field] : series) {
            // Jitter is the mean step between successive round trips: one fewer than them.
            const bool steps = field == &Summary::jitter;
            const int64_t less = steps ? 1 : 0;
            (*t)[std::string("heartbeat.") + name] = {
                Kind::Duration, [f = field](const MonitorSnapshot& s) { return s.heartbeat.*f; },
                [less](const MonitorSnapshot& s) { return s.heartbeat.count - less; },
                steps ? "fewer than 2 heartbeats answered" : "no heartbeat answered"};
            (*t)[std::string("ping.") + name] = {
                Kind::Duration, [f = field](const MonitorSnapshot& s) { return s.ping.*f; },
                [less](const MonitorSnapshot& s) { return s.ping.count - less; },
                steps ? "fewer than 2 pings answered" : "no ping answered"};
        }
        const auto count = [](auto read) { return Key{Kind::Count, [read](const MonitorSnapshot& s) { return static_cast<double>(read(s)); }}; };
        (*t)["heartbeat.count"] = count([](const MonitorSnapshot& s) { return s.heartbeat.count; });
        (*t)["heartbeat.timedOut"] = count([](const MonitorSnapshot& s) { return s.heartbeatsTimedOut; });
        (*t)["heartbeat.late"] = count([](const MonitorSnapshot& s) { return s.heartbeatsLate; });
        (*t)["heartbeat.stale"] = count([](const MonitorSnapshot& s) { return s.heartbeatsStale; });
        (*t)["heartbeat.duplicate"] = count([](const MonitorSnapshot& s) { return s.heartbeatsDuplicate; });
        (*t)["ping.completed"] = count([](const MonitorSnapshot& s) { return s.pingsCompleted; });
        (*t)["ping.received"] = count([](const MonitorSnapshot& s) { return s.pingsReceived; });
        (*t)["ping.lost"] = count([](const MonitorSnapshot& s) { return s.pingsCompleted - s.pingsReceived; });
        (*t)["outages"] = count([](const MonitorSnapshot& s) { return s.outageCount; });
        (*t)["reconnects"] = count([](const MonitorSnapshot& s) { return s.reconnectCount; });
        (*t)["ping.loss"] = {Kind::Percent, [](const MonitorSnapshot& s) { return s.pingLossPercent; },
                             [](const MonitorSnapshot& s) { return s.pingsCompleted; }, "no ping completed"};
        (*t)["ping.lossLastMinute"] = {Kind::Percent, [](const MonitorSnapshot& s) { return s.pingLossLastMinutePercent; },
                                       [](const MonitorSnapshot& s) { return s.pingsLastMinute; },
                                       "no ping completed in the last minute"};
        // The time the link was down: 0, not missing, while it never was.
        (*t)["downtime"] = {Kind::Duration, [](const MonitorSnapshot& s) { return s.totalDowntimeSeconds * 1000.0; }};
        (*t)["downtime.longest"] = {Kind::Duration, [](const MonitorSnapshot& s) { return s.longestDowntimeSeconds * 1000.0; }};
        (*t)["state"] = {Kind::State, nullptr};
        return t;
    }();
    return *table;
}

// Milliseconds per unit of a duration.
double unitMs(const std::string& unit) {
    if (unit == "us" || unit == "\u00b5s") return 0.001;
    if (unit == "ms") return 1;
    return 1000;  // "s"
}

std::optional<Monitor::LinkState> parseState(const std::string& name) {
    using Monitor::LinkState;
    for (LinkState s : {LinkState::Idle, LinkState::Connecting, LinkState::Connected, LinkState::Reconnecting,
                        LinkState::GaveUp, LinkState::Closed})
        if (name == Monitor::LinkStateName(s)) return s;
    if (name == "gave_up") return LinkState::GaveUp;
    return std::nullopt;
}

// Decimals shown in a unit: durations to the microsecond (the round trips' resolution) and
// never fewer than three, percentages to three.
int decimalsOf(const std::string& unit) { return unit == "s" ? 6 : 3; }

// `decimals` at most, trailing zeros dropped: 63.2, 2, 0.00004.
std::string number(double v, int decimals) {
    std::string s = fmt::format("{:.{}f}", v, decimals);
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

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

    const auto opAt = g.text.find_first_of("<>=!");
    if (opAt == std::string::npos || opAt == 0) throw bad("expected KEY OP VALUE, e.g. heartbeat.p95>50ms");
    g.key = g.text.substr(0, opAt);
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
        g.stateName = Monitor::LinkStateName(*state);
        return g;
    }

    // DIGITS[.DIGITS] or .DIGITS; anything a reader could take for another number is refused
    // rather than read some way: a sign, an exponent, hexadecimal, a decimal comma, inf, nan.
    std::size_t at = 0;
    while (at < value.size() && isDigit(value[at])) ++at;
    const std::size_t wholeDigits = at;
    bool fraction = false;
    if (at < value.size() && value[at] == '.') {
        fraction = true;
        ++at;
        const std::size_t fractionAt = at;
        while (at < value.size() && isDigit(value[at])) ++at;
        if (at == fractionAt) {
            if (wholeDigits == 0) throw bad("'" + value + "' does not start with a number of 0 or more");
            throw bad("'" + value + "' is not a decimal number: give digits after the point (e.g. 1.5)");
        }
    }
    if (at == 0) throw bad("'" + value + "' does not start with a number of 0 or more (e.g. 50, 0.5)");
    const std::string digits = value.substr(0, at);
    const std::string rest = value.substr(at);
    if (!rest.empty()) {
        const char next = rest[0];
        if (digits == "0" && (next == 'x' || next == 'X'))
            throw bad("'" + value + "' is hexadecimal: give the number in decimal digits");
        if ((next == 'e' || next == 'E') && rest.size() > 1 &&
            (isDigit(rest[1]) || ((rest[1] == '+' || rest[1] == '-') && rest.size() > 2 && isDigit(rest[2]))))
            throw bad("'" + value + "' has an exponent: write the number out in decimal digits");
        if (next == '.') throw bad("'" + value + "' is not a decimal number: one point at most");
        if (next == ',') throw bad("'" + value + "' is not a decimal number: use a point for decimals (e.g. 1.5)");
    }
    g.unit = rest;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), g.threshold,
                                           std::chars_format::fixed);
    if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(g.threshold))
        throw bad("'" + value + "' is too large a number");
    switch (kind) {
        case Kind::Duration:
            if (g.unit.empty()) throw bad(g.key + " is a duration: give a unit (us, ms, s), e.g. 50ms");
            if (g.unit != "us" && g.unit != "\u00b5s" && g.unit != "ms" && g.unit != "s")
                throw bad("'" + g.unit + "' is not a unit of " + g.key + " (us, ms, s)");
            break;
        case Kind::Percent:
            if (g.unit != "%") throw bad(g.key + " is a percentage: write it with %, e.g. 1%");
            if (g.threshold > 100) throw bad("'" + value + "': a percentage is 0 to 100%");
            break;
        case Kind::Count:
            if (!g.unit.empty()) throw bad(g.key + " is a count: no unit ('" + g.unit + "')");
            if (fraction) throw bad(g.key + " is a count: give a whole number, not '" + value + "'");
            // Exact in a double, and far above any count a run reaches.
            if (g.threshold > 9007199254740992.0) throw bad("'" + value + "' is too large a count");
            break;
        case Kind::State: break;
    }
    return g;
}

FailIfResult EvaluateFailIf(const FailIfGate& gate, const Monitor::MonitorSnapshot& snapshot) {
    FailIfResult r;
    r.gate = gate;
    const Key& key = keys().at(gate.key);
    if (key.kind == Kind::State) {
        const std::string now = Monitor::LinkStateName(snapshot.state);
        r.shown = now;
        r.passed = !((gate.op == "==") == (now == gate.stateName));
        return r;
    }
    if (key.samples && key.samples(snapshot) <= 0) {
        // Nothing was measured: a gate cannot vouch for a figure that does not exist.
        r.passed = false;
        r.noSamples = true;
        r.shown = std::string("no samples (") + key.noSamples + ")";
        return r;
    }
    double value = key.read(snapshot);
    if (key.kind == Kind::Duration) value /= unitMs(gate.unit);
    const std::string digits = number(value, decimalsOf(gate.unit));
    // The gate names what fails the run: it passes while its comparison is false.
    r.passed = !compare(value, gate.op, gate.threshold);
    // As shown, so that the JSON's figure and the line's agree.
    r.value = std::strtod(digits.c_str(), nullptr);
    r.shown = digits + (gate.unit.empty() ? "" : gate.unit == "%" ? "%" : " " + gate.unit);
    return r;
}

std::string FailIfLine(const FailIfResult& r) { return "fail-if " + r.gate.text + ": " + r.shown; }

nlohmann::ordered_json FailIfJson(const std::vector<FailIfResult>& results) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& r : results) {
        nlohmann::ordered_json j;
        j["gate"] = r.gate.text;
        const Kind kind = keys().at(r.gate.key).kind;
        if (r.noSamples) j["value"] = nullptr;
        else if (kind == Kind::State) j["value"] = r.shown;
        else if (kind == Kind::Count) j["value"] = static_cast<int64_t>(std::llround(r.value));
        else j["value"] = r.value;
        if (!r.gate.unit.empty()) j["unit"] = r.gate.unit;
        if (r.noSamples) j["reason"] = "no samples";
        j["passed"] = r.passed;
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace app
