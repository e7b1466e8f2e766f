#pragma once
// The link monitor as JSON: one object per event (the --jsonl stream and the export bundle's
// timeline) and the statistics document (--stats-json and the bundle's stats.json).
//
// Event objects, every one with "type" and "time" first:
//   {"type":"log","time":T,"level":"log"|"warning"|"error","text":"[HH:mm:ss.fff] ..."}
//   {"type":"state","time":T,"state":"connecting",("attempt":N when > 0),("cause":"..." when any)}
//   {"type":"heartbeat","time":T,"result":"answered"|"late"|"timed out"|"stale"|"duplicate","id":N,
//    ("ms":X for answered and late)}
//   {"type":"ping","time":T,"success":B,"ms":N|null,"us":N|null,"status":"Ping: ..."}
//   {"type":"health","time":T,"health":"ok"|"unresponsive","noEchoSeconds":X,"cause":"..."}
// T is the UTC instant with milliseconds ("2026-12-23T04:05:06.789Z"); heartbeat round trips are
// milliseconds rounded to the microsecond; a ping's "ms" is its whole milliseconds, "us" the same
// round trip in microseconds where the probe knew it that finely. A health event's seconds are
// those without an answered echo (see LinkEvent).
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "Assets/script/Monitor/LinkMonitor.h"
#include "Engine/core/clock.hpp"

namespace Monitor {

// "2026-12-23T04:05:06.789Z": UTC, the milliseconds cut (not rounded), so a time never reads
// later than it was. Any thread.
std::string IsoTime(eng::clock::SystemTime t);

// One event as an object of the schema above. redact: texts (log text, cause, ping status) go
// through the console's draw-time redaction of hosts, addresses and ports. Any thread.
nlohmann::ordered_json EventJson(const LinkEvent& event, bool redact);
// The same as one line of text: no line break inside it and none at its end; bytes that are not
// UTF-8 become U+FFFD instead of failing. Any thread.
std::string EventJsonLine(const LinkEvent& event, bool redact);

// The monitor's statistics: {"state", "health", "heartbeat": {...}, "ping": {...}, "outages": {...}}
// (keys in README.md); the ping figures to the microsecond where the probes knew them. redact: outage causes redacted. Any thread.
nlohmann::ordered_json SnapshotJson(const MonitorSnapshot& snapshot, bool redact);

// The statistics document: the console's ping counters and status ("pingSent", "pingCompleted",
// "pingReceived", "pingStatus", "pingTotalMs", "pingMaxMs", and "pingAvgUs", "pingMaxUs": the
// received probes' round trips in microseconds, null before one), "connectStatus", the heartbeat
// round trips ("heartbeat": count, lastMs, minMs, meanMs, maxMs) and "monitor" (SnapshotJson).
// Zeros and the start-up texts when there is no console instance. Indented, ending in a line
// break. redact: the ping status and the outage causes redacted. Main thread (reads the console).
std::string BuildStatsJson(bool redact = false);
// Adds a top-level section to the statistics document, after "monitor" (the --fail-if gates'
// "checks"); setting a key again replaces it. Main thread.
void SetStatsJsonSection(const std::string& key, nlohmann::ordered_json value);
// BuildStatsJson() written to path by WriteTextFile, or to standard output for "-"; false with
// *error set (the system's reason) when it could not be written. Main thread.
bool WriteStatsJson(const std::string& path, std::string* error, bool redact = false);

// Writes text to path with eng::files::WriteOutputFile: a regular file (or the target of a link)
// is replaced atomically, a FIFO or device is written in place; false with *error set on
// failure. Any thread.
bool WriteTextFile(const std::string& path, const std::string& text, std::string* error);

}  // namespace Monitor
