#pragma once
// The export bundle: one folder with what a tester hands on after a run — the console's lines
// (redacted), the statistics as JSON and the timeline of events as JSON lines.
#include <cstdint>
#include <string>

#include "Engine/core/clock.hpp"

namespace Monitor {

// Writes the bundle into dir (created when missing): log.txt (the console's lines of the session
// from the monitor's timeline, one per line, "\n" only), stats.json (the --stats-json document)
// and timeline.jsonl (one event object per line; when the timeline no longer holds its oldest
// events, the first line is {"type":"truncated","time":T,"dropped":N}, T the time of the oldest
// event kept). redact: hosts, addresses and ports hidden as in the window. False with *error set
// ("stats.json: No space left on device") when the folder or a file could not be written; files
// written before the failure stay. Main thread (the statistics read the console).
bool WriteExportBundle(const std::string& dir, bool redact, std::string* error);
// The first line of timeline.jsonl when `dropped` older events are gone (no line break).
std::string TimelineNoteLine(int64_t dropped, eng::clock::SystemTime time);
// Main thread: writes a bundle into <data folder>/export-<yyyyMMdd-HHmmss> and logs where it
// went ("Export written>path") or why not (a warning "Export failed>path: reason"); returns the
// folder. Redacted. A second export in the same second goes to export-<...>-2, and so on.
std::string ExportBundleToDataFolder();

}  // namespace Monitor
