#pragma once
// The statistics export of --stats-json: ping counters and status, the connect status and the
// heartbeat round trips seen, as one JSON object.
#include <string>

namespace app {

// Main thread. Builds the JSON text from the console instance (zeros when there is none).
std::string BuildStatsJson();
// Writes it to path (temporary file, then rename); false with errno set on failure.
bool WriteStatsJson(const std::string& path, std::string* error);

}  // namespace app
