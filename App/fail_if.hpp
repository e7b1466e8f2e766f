#pragma once
// --fail-if EXPR: pass/fail gates over the link monitor's statistics, evaluated once at exit.
//
// EXPR is KEY OP VALUE[UNIT] (blanks allowed around the parts), OP one of > >= < <= == !=:
//   heartbeat.p95>50ms   heartbeat.timedOut>0   ping.loss>1%   outages>0   state!=connected
// The keys and their kinds (kFailIfKeys): round-trip figures are durations and need a unit
// (us, ms, s), losses are percentages and need %, counts take a plain number, and state takes a
// link state name (== and != only; "gave up" may be written gave_up).
#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "Assets/script/Monitor/LinkMonitor.h"

namespace app {

// The keys for --help, one line each: "heartbeat.p95 (duration)" and so on.
extern const char* const kFailIfKeys;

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
    double value = 0;   // the measured value in the gate's unit (not for state)
    std::string shown;  // the measured value in the gate's unit: "63.2 ms", "2", "reconnecting"
};

// Throws std::invalid_argument naming the expression and what is wrong with it.
FailIfGate ParseFailIf(const std::string& expression);

FailIfResult EvaluateFailIf(const FailIfGate& gate, const Monitor::MonitorSnapshot& snapshot);

// "fail-if heartbeat.p95>50ms: 63.2 ms"
std::string FailIfLine(const FailIfResult& result);

// The stats JSON's "checks": [{"gate", "value", "unit" (when any), "passed"}], value a number in
// the gate's unit (rounded to three decimals) or the state's name.
nlohmann::ordered_json FailIfJson(const std::vector<FailIfResult>& results);

}  // namespace app
