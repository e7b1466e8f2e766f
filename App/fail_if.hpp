#pragma once
// --fail-if EXPR: pass/fail gates over the link monitor's statistics, evaluated once at exit.
//
// EXPR is KEY OP VALUE[UNIT] (blanks allowed around the parts), OP one of > >= < <= == !=:
//   heartbeat.p95>50ms   heartbeat.timedOut>0   ping.loss>1%   outages>0   state!=connected
// The keys and their kinds (FailIfKeys()): round-trip figures are durations and need a unit
// (us, ms, s), losses are percentages (0 to 100) and need %, counts take a whole number, and
// state takes a link state name (== and != only; "gave up" may be written gave_up). A number is
// plain decimal digits with an optional point: no sign, exponent, hexadecimal, inf or nan.
//
// A statistic taken over samples has no value while it has none, and its gate then fails
// whatever the operator ("no samples"):
//   heartbeat round trips (last ... p99)   answered heartbeats (heartbeat.count)
//   heartbeat.jitter                       steps between them (heartbeat.count - 1)
//   ping round trips (last ... p99)        answered probes with a round trip (ping series count)
//   ping.jitter                            steps between them
//   ping.loss                              completed probes (ping.completed)
//   ping.lossLastMinute                    probes completed in the last 60 s
// Counts, downtime, downtime.longest (0 while the link was never down) and state always have one.
#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "Assets/script/Monitor/LinkMonitor.h"

namespace app {

// What a key's VALUE is: a duration with its unit (us, ms, s), a percentage with %, a whole
// count, or a link state's name.
enum class FailIfKind { Duration, Percent, Count, State };

struct FailIfKeyInfo {
    std::string key;  // "heartbeat.p95"
    FailIfKind kind;
};

// Every key, in the order of the one table of them in fail_if.cpp (which --help and the check of
// docs/fleet.md's table of keys read). Any thread.
std::vector<FailIfKeyInfo> FailIfKeys();

// The keys for --help, neighbours of one kind together: "heartbeat.{count,timedOut,late,stale}
// (count), ..." and so on, then how values are written. Any thread.
std::string FailIfKeysHelp();

struct FailIfGate {
    std::string text;  // as written, blanks removed: "heartbeat.p95>50ms"
    std::string key;
    std::string op;
    double threshold = 0;   // in `unit`
    std::string unit;       // "us", "ms", "s", "%" or empty (counts, state)
    std::string stateName;  // for state: the state's name as the monitor writes it
};

struct FailIfResult {
    FailIfGate gate;
    bool passed = true;
    bool noSamples = false;  // the statistic had no samples: failed, `value` meaningless
    double value = 0;   // the measured value in the gate's unit as shown (not for state)
    // The measured value in the gate's unit: "63.2 ms", "0.00004 s", "2", "reconnecting", or
    // "no samples (no heartbeat answered)". Durations to the microsecond (three decimals in ms and
    // us, six in s), percentages to three decimals, trailing zeros dropped.
    std::string shown;
};

// Throws std::invalid_argument naming the expression and what is wrong with it.
FailIfGate ParseFailIf(const std::string& expression);

FailIfResult EvaluateFailIf(const FailIfGate& gate, const Monitor::MonitorSnapshot& snapshot);

// "fail-if heartbeat.p95>50ms: 63.2 ms"
std::string FailIfLine(const FailIfResult& result);

// The stats JSON's "checks": [{"gate", "value", "unit" (when any), "passed"}], value a number in
// the gate's unit (rounded as shown) or the state's name; for a statistic without samples value
// is null and "reason": "no samples" comes before "passed".
nlohmann::ordered_json FailIfJson(const std::vector<FailIfResult>& results);

}  // namespace app
