#pragma once
// The export bundle: one folder with what a tester hands on after a run — the console's lines
// (redacted), the statistics as JSON and the timeline of events as JSON lines.
#include <string>

namespace Monitor {

// Writes the bundle into dir (created when missing): log.txt, stats.json, timeline.jsonl.
// redact: hosts, addresses and ports hidden as in the window. False with *error set when a file
// could not be written. Any thread.
bool WriteExportBundle(const std::string& dir, bool redact, std::string* error);
// Main thread: writes a bundle into <data folder>/export-<yyyyMMdd-HHmmss> and logs where it
// went ("Export written>path") or why not ("Export failed>path: reason"); returns the folder.
std::string ExportBundleToDataFolder();

}  // namespace Monitor
