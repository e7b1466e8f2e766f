/*
 * Parses gate expressions such as heartbeat.p95>50ms and judges a monitor snapshot against them.
 * One table of keys drives it all: a row gives the key's kind, how its figure is read and, where a
 * figure can be missing, how many samples stand behind it. ParseFailIf checks the text against
 * that table and throws std::invalid_argument for what it refuses. EvaluateFailIf and FailIfJson
 * look the key up again without testing the result, so they need gates that came through the
 * parser. The key list and the help text are built from the same rows.
 */
#include "App/fail_if.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>
#include <cstdlib>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>

namespace app {

namespace {

using Monitor::LinkState;
using Monitor::MonitorSnapshot;
using Monitor::RoundTripSeries;
using Kind = FailIfKind;

// The kind decides which operators, values and units the parser takes and how the result is shown.
// A row with samples must also set noSamples, since the evaluation puts that text in its message.
struct Key {
    std::string name;
    Kind kind;
    // Durations in milliseconds, percents in percent, counts as counts; null for state.
    std::function<double(const MonitorSnapshot&)> read;
    // The samples the value is taken over; null where there always is a value.
    std::function<int64_t(const MonitorSnapshot&)> samples = nullptr;
    const char* noSamples = nullptr;  // what was missing: "no heartbeat answered"
};

// Takes a plain function pointer, so only lambdas without captures fit. These rows leave samples
// null: a count of 0 is a real value.
Key count(std::string name, int64_t (*read)(const MonitorSnapshot&)) {
    return {std::move(name), Kind::Count, [read](const MonitorSnapshot& s) { return static_cast<double>(read(s)); }};
}

// prefix.last ... prefix.p99 of one round-trip series.
void addRoundTrips(std::vector<Key>& t, const std::string& prefix, RoundTripSeries::Summary MonitorSnapshot::*series,
                   const char* noSamples, const char* tooFewForJitter) {
    using Summary = RoundTripSeries::Summary;
    // Pointers to members let one loop make the ten rows of a series; the order here is the order
    // in the help text.
    const std::pair<const char*, double Summary::*> fields[] = {
        {"last", &Summary::last}, {"min", &Summary::min},       {"mean", &Summary::mean},
        {"max", &Summary::max},   {"mdev", &Summary::mdev},     {"smoothed", &Summary::smoothed},
        {"jitter", &Summary::jitter}, {"p50", &Summary::p50}, {"p95", &Summary::p95},
        {"p99", &Summary::p99}};
    for (const auto& [name, field] : fields) {
        // Jitter is the mean step between successive round trips: one fewer than them.
        const bool steps = field == &Summary::jitter;
        // With one heartbeat answered, heartbeat.mean has 1 sample but heartbeat.jitter has 0 and
        // reports none. With no heartbeat the jitter's figure is -1, which the evaluation's <= 0
        // also catches.
        const int64_t less = steps ? 1 : 0;
        // The lambdas capture by value because they stay in the table after this function returns.
        // The init-capture f = field is there because C++17 does not let a structured binding be
        // captured by name.
        t.push_back({prefix + "." + name, Kind::Duration,
                     [series, f = field](const MonitorSnapshot& s) { return (s.*series).*f; },
                     [series, less](const MonitorSnapshot& s) { return (s.*series).count - less; },
                     steps ? tooFewForJitter : noSamples});
    }
}

// The keys, one line each, in the order --help lists them (FailIfKeysHelp() groups neighbours
// of one kind). A new key: its line here and its row in docs/fleet.md's table of keys (a test
// compares them).
const std::vector<Key>& keys() {
    // Built once, on first use, and const from then on, so the pointers findKey hands out stay
    // valid.
    static const std::vector<Key> table = [] {
        using S = MonitorSnapshot;
        std::vector<Key> t;
        addRoundTrips(t, "heartbeat", &S::heartbeat, "no heartbeat answered", "fewer than 2 heartbeats answered");
        t.push_back(count("heartbeat.count", [](const S& s) { return s.heartbeat.count; }));
        t.push_back(count("heartbeat.timedOut", [](const S& s) { return s.heartbeatsTimedOut; }));
        t.push_back(count("heartbeat.late", [](const S& s) { return s.heartbeatsLate; }));
        t.push_back(count("heartbeat.stale", [](const S& s) { return s.heartbeatsStale; }));
        t.push_back(count("heartbeat.duplicate", [](const S& s) { return s.heartbeatsDuplicate; }));
        addRoundTrips(t, "ping", &S::ping, "no ping answered", "fewer than 2 pings answered");
        t.push_back(count("ping.completed", [](const S& s) { return s.pingsCompleted; }));
        t.push_back(count("ping.received", [](const S& s) { return s.pingsReceived; }));
        // Derived rather than read: 10 pings completed and 8 received give 2.
        t.push_back(count("ping.lost", [](const S& s) { return s.pingsCompleted - s.pingsReceived; }));
        // A percentage of no pings is not a figure, so the two loss rows carry a sample count,
        // while ping.lost is simply 0 then.
        t.push_back({"ping.loss", Kind::Percent, [](const S& s) { return s.pingLossPercent; },
                     [](const S& s) { return s.pingsCompleted; }, "no ping completed"});
        t.push_back({"ping.lossLastMinute", Kind::Percent, [](const S& s) { return s.pingLossLastMinutePercent; },
                     [](const S& s) { return s.pingsLastMinute; }, "no ping completed in the last minute"});
        t.push_back(count("outages", [](const S& s) { return s.outageCount; }));
        t.push_back(count("reconnects", [](const S& s) { return s.reconnectCount; }));
        // The time the link was down: 0, not missing, while it never was.
        t.push_back({"downtime", Kind::Duration, [](const S& s) { return s.totalDowntimeSeconds * 1000.0; }});
        // The snapshot holds downtimes in seconds, while the table's durations are in
        // milliseconds, hence the factor 1000.
        t.push_back({"downtime.longest", Kind::Duration, [](const S& s) { return s.longestDowntimeSeconds * 1000.0; }});
        // There is no number to read: the evaluation handles the state kind and returns before it
        // would call read.
        t.push_back({"state", Kind::State, nullptr});
        return t;
    }();
    return table;
}

const Key* findKey(const std::string& name) {
    for (const Key& k : keys())
        if (k.name == name) return &k;
    return nullptr;
}

// Both the names in messages and the names parseState accepts come from this list, so a state left
// out of it cannot be used in a gate.
constexpr LinkState kStates[] = {LinkState::Idle,         LinkState::Connecting, LinkState::Connected,
                                 LinkState::Reconnecting, LinkState::GaveUp,     LinkState::Closed};

// "idle, connecting, connected, reconnecting, gave_up, closed": as a gate writes them.
std::string stateNames() {
    std::string out;
    for (LinkState s : kStates) {
        if (!out.empty()) out += ", ";
        out += s == LinkState::GaveUp ? "gave_up" : Monitor::LinkStateName(s);
    }
    return out;
}

// Milliseconds per unit of a duration.
double unitMs(const std::string& unit) {
    if (unit == "us" || unit == "\u00b5s") return 0.001;
    if (unit == "ms") return 1;
    // Other text falls through to seconds, so the unit must have been checked before, as
    // ParseFailIf does.
    return 1000;  // "s"
}

// Takes the name LinkStateName gives as well as "gave_up", so both spellings lead to the same
// state.
std::optional<LinkState> parseState(const std::string& name) {
    for (LinkState s : kStates)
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
    // Zeros are stripped only behind a point, so a whole number such as 100 would keep its own.
    // 63.200 becomes 63.2, and 2.000 loses its zeros and then the point.
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    // A tiny negative value rounds to "-0.000", which the stripping leaves as "-0".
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
    // Stands for "!=", the one operator left once the parser has refused the rest.
    return a != b;
}

}  // namespace

std::vector<FailIfKeyInfo> FailIfKeys() {
    std::vector<FailIfKeyInfo> out;
    for (const Key& k : keys()) out.push_back({k.name, k.kind});
    return out;
}

std::string FailIfKeysHelp() {
    std::string out;
    // Indexed by the kind's enum value, so the array must have room for each kind.
    bool described[4] = {};
    const auto kindText = [&](Kind kind) -> std::string {
        // The units are spelled out at a kind's first run only; later runs of durations or
        // percents get the bare word.
        const bool first = !described[static_cast<int>(kind)];
        described[static_cast<int>(kind)] = true;
        switch (kind) {
            case Kind::Duration: return first ? "duration: us, ms, s" : "duration";
            case Kind::Percent: return first ? "percent: %, 0 to 100" : "percent";
            case Kind::Count: return "count";
            case Kind::State: return "== or != a state: " + stateNames();
        }
        return {};
    };
    // Cuts at the last dot: "heartbeat.p95" has the prefix "heartbeat", "outages" has an empty
    // one.
    const auto prefixOf = [](const std::string& name) {
        const auto dot = name.rfind('.');
        return dot == std::string::npos ? std::string() : name.substr(0, dot);
    };
    const auto& t = keys();
    // Neighbours of one kind share their description; those with one prefix as well are
    // written prefix.{a,b,c}.
    for (std::size_t run = 0; run < t.size();) {
        // A run is a stretch of rows of one kind. The heartbeat counts, for instance, form one run
        // and come out as "heartbeat.{count,timedOut,late,stale,duplicate} (count)".
        std::size_t runEnd = run;
        while (runEnd < t.size() && t[runEnd].kind == t[run].kind) ++runEnd;
        std::string names;
        for (std::size_t i = run; i < runEnd;) {
            const std::string prefix = prefixOf(t[i].name);
            std::size_t j = i;
            while (j < runEnd && prefixOf(t[j].name) == prefix) ++j;
            if (!names.empty()) names += ", ";
            // Names without a prefix, or alone with theirs, are written in full, since braces
            // would not shorten them: "downtime, downtime.longest".
            if (prefix.empty() || j - i == 1) {
                for (std::size_t k = i; k < j; ++k) {
                    if (k > i) names += ", ";
                    names += t[k].name;
                }
            } else {
                names += prefix + ".{";
                // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on "," + a substring.
                for (std::size_t k = i; k < j; ++k) {
                    if (k > i) names += ',';
                    // The + 1 steps over the dot, so only the last part of the name goes between
                    // the braces.
                    names.append(t[k].name, prefix.size() + 1);
                }
                names += "}";
            }
            i = j;
        }
        if (!out.empty()) out += ", ";
        out += names + " (" + kindText(t[run].kind) + ")";
        run = runEnd;
    }
    return out + ". Numbers in plain decimal, counts whole. A round trip or loss with no samples (no heartbeat or "
                 "ping answered or completed) fails its gate whatever the comparison (\"no samples\")";
}

// Works from left to right: drop blanks, find the operator, look up the key, then read the value
// as the key's kind demands. The gate's text keeps the form without blanks, and that is what
// reports show.
FailIfGate ParseFailIf(const std::string& expression) {
    FailIfGate g;
    for (char c : expression)
        if (c != ' ' && c != '\t') g.text += c;
    // Quotes the expression as it was typed, blanks included. It returns the exception rather than
    // throwing, so that each throw stands visibly where it happens.
    const auto bad = [&](const std::string& why) { return std::invalid_argument("--fail-if '" + expression + "': " + why); };

    // An operator at position 0 means that the key is missing.
    const auto opAt = g.text.find_first_of("<>=!");
    if (opAt == std::string::npos || opAt == 0) throw bad("expected KEY OP VALUE, e.g. heartbeat.p95>50ms");
    g.key = g.text.substr(0, opAt);
    std::size_t valueAt = opAt + 1;
    // Only a '=' can extend the operator. In ">>5" the operator is ">" and the value ">5", which
    // is refused below as not being a number.
    if (valueAt < g.text.size() && g.text[valueAt] == '=') ++valueAt;
    g.op = g.text.substr(opAt, valueAt - opAt);
    if (g.op == "=" || g.op == "!") throw bad("unknown operator '" + g.op + "' (use > >= < <= == !=)");
    const std::string value = g.text.substr(valueAt);
    if (value.empty()) throw bad("no value after '" + g.op + "'");

    const Key* key = findKey(g.key);
    if (!key) throw bad("unknown key '" + g.key + "' (the keys are listed in --help)");
    const Kind kind = key->kind;

    if (kind == Kind::State) {
        if (g.op != "==" && g.op != "!=") throw bad("state takes == or != only");
        const auto state = parseState(value);
        if (!state) throw bad("unknown state '" + value + "' (" + stateNames() + ")");
        // Stored in LinkStateName's spelling, because the evaluation compares it with that
        // function's result for the snapshot. A gate on gave_up therefore works whichever way it
        // was written.
        g.stateName = Monitor::LinkStateName(*state);
        return g;
    }

    // DIGITS[.DIGITS] or .DIGITS; anything a reader could take for another number is refused
    // rather than read some way: a sign, an exponent, hexadecimal, a decimal comma, inf, nan.
    std::size_t at = 0;
    while (at < value.size() && isDigit(value[at])) ++at;
    // Tells ".5", which is accepted, from a lone ".", which has no digits on either side.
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
    // "50ms" splits into digits "50" and rest "ms". The tests here name the number forms that are
    // refused; without them "1,5ms" would be reported as having a wrong unit, ",5ms".
    if (!rest.empty()) {
        const char next = rest[0];
        if (digits == "0" && (next == 'x' || next == 'X'))
            throw bad("'" + value + "' is hexadecimal: give the number in decimal digits");
        // A digit must follow the e, or the sign after it, so "5e3" is called an exponent while
        // "5e" is left to the unit checks.
        if ((next == 'e' || next == 'E') && rest.size() > 1 &&
            (isDigit(rest[1]) || ((rest[1] == '+' || rest[1] == '-') && rest.size() > 2 && isDigit(rest[2]))))
            throw bad("'" + value + "' has an exponent: write the number out in decimal digits");
        if (next == '.') throw bad("'" + value + "' is not a decimal number: one point at most");
        if (next == ',') throw bad("'" + value + "' is not a decimal number: use a point for decimals (e.g. 1.5)");
    }
    g.unit = rest;
    // from_chars ignores the locale, so the point is the decimal sign wherever the program runs.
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
            // Only the upper bound needs a test: a minus sign was already refused above.
            if (g.threshold > 100) throw bad("'" + value + "': a percentage is 0 to 100%");
            break;
        case Kind::Count:
            if (!g.unit.empty()) throw bad(g.key + " is a count: no unit ('" + g.unit + "')");
            // Tests for the point, not the value, so "5.0" is refused for a count as well.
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
    // Dereferenced without a test: a gate built by hand with an unknown key would be a null
    // dereference here.
    const Key& key = *findKey(gate.key);
    if (key.kind == Kind::State) {
        const std::string now = Monitor::LinkStateName(snapshot.state);
        r.shown = now;
        // The two sides are equal exactly when the comparison holds. For state!=connected while
        // the link is closed, both are false, so the comparison holds and the gate fails.
        r.passed = !((gate.op == "==") == (now == gate.stateName));
        return r;
    }
    // Comes before the read, so that a figure without samples is never compared.
    if (key.samples && key.samples(snapshot) <= 0) {
        // Nothing was measured: a gate cannot vouch for a figure that does not exist.
        r.passed = false;
        r.noSamples = true;
        r.shown = std::string("no samples (") + key.noSamples + ")";
        return r;
    }
    double value = key.read(snapshot);
    // Brings the value into the gate's unit, the one the threshold is in: 63.2 ms is 0.0632
    // against a gate in s and 63200 against one in us.
    if (key.kind == Kind::Duration) value /= unitMs(gate.unit);
    // This rounding is for display; the comparison below takes the full value. 50.0004 ms is shown
    // as 50 but still fails a gate of >50ms.
    const std::string digits = number(value, decimalsOf(gate.unit));
    // The gate names what fails the run: it passes while its comparison is false.
    r.passed = !compare(value, gate.op, gate.threshold);
    // As shown, so that the JSON's figure and the line's agree.
    r.value = std::strtod(digits.c_str(), nullptr);
    // A percent sign follows the number directly, other units come after a space, and counts stand
    // alone: "1.5%", "63.2 ms", "3".
    r.shown = digits + (gate.unit.empty() ? "" : gate.unit == "%" ? "%" : " " + gate.unit);
    return r;
}

std::string FailIfLine(const FailIfResult& r) { return "fail-if " + r.gate.text + ": " + r.shown; }

// ordered_json keeps the members in the order they are set here, where the plain json type would
// sort them by name.
nlohmann::ordered_json FailIfJson(const std::vector<FailIfResult>& results) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& r : results) {
        nlohmann::ordered_json j;
        j["gate"] = r.gate.text;
        const Kind kind = findKey(r.gate.key)->kind;
        // A null value together with the reason below tells a missing figure from a measured 0.
        if (r.noSamples) j["value"] = nullptr;
        else if (kind == Kind::State) j["value"] = r.shown;
        else if (kind == Kind::Count) j["value"] = static_cast<int64_t>(std::llround(r.value));
        else j["value"] = r.value;
        // Counts and states have no unit, so the member is left out for them.
        if (!r.gate.unit.empty()) j["unit"] = r.gate.unit;
        if (r.noSamples) j["reason"] = "no samples";
        j["passed"] = r.passed;
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace app
