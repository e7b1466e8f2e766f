#pragma once
// The console's own figures in the monitor's statistics document (BuildStatsJson): its ping
// counters and status and its connect status. The console lies above the monitor, so it hands
// over the function that reads them (Base::Debuger::InstallHooks, before main()).
#include <atomic>
#include <cstdint>
#include <string>

#include "Assets/script/PingMethod.h"

namespace Monitor {

// Defaults: what the document shows without a console instance.
struct ConsoleFigures {
    int32_t pingSent = 0, pingCompleted = 0, pingReceived = 0;
    std::string pingStatus = "Ping: idle";  // as the console holds it (not redacted)
    int64_t pingTotalMs = 0, pingMaxMs = 0;
    // The received probes' round trips to the microsecond: how many, their sum and maximum.
    int64_t pingTimedCount = 0, pingTotalUs = 0, pingMaxUs = 0;
    std::string connectStatus = "Not Connected";
    Base::PingMethod pingMethod = Base::PingMethod::Auto;  // the configured method of the probes
};

// Fills *out from the console instance; false (out untouched) when there is none. Main thread.
using ConsoleFiguresSource = bool (*)(ConsoleFigures& out);
// None until a console sets it at start-up: the document then shows the defaults.
inline std::atomic<ConsoleFiguresSource> consoleFiguresSource{nullptr};

}  // namespace Monitor
