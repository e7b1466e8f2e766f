#pragma once
// The process's own figures for the process_* series every exporter serves, read from /proc/self
// (Linux) at each scrape.
#include <cstdint>
#include <optional>

namespace app {

struct ProcessFigures {
    double cpuSeconds = 0;        // user and system time since the start, seconds
    double residentBytes = 0;     // resident set size, bytes
    double openFds = 0;           // descriptors open now
    double maxFds = 0;            // RLIMIT_NOFILE, soft
    double startTimeSeconds = 0;  // the start, seconds since the Unix epoch (to the clock tick)
};

// None when /proc/self/stat or /proc/stat cannot be read or parsed (no /proc mounted). Any thread.
std::optional<ProcessFigures> ReadProcessFigures();

}  // namespace app
