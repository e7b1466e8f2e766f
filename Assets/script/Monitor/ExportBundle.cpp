/*
 * Copies the monitor's timeline once, turns it into a plain log and a list of JSON lines, and
 * writes both with the statistics into one folder. ExportBundleToDataFolder picks the folder name
 * and leaves the work to WriteExportBundle, which stops at the first failure and names it in its
 * error text. The statistics are read after the timeline was copied, so they may already count
 * newer events.
 */
#include "Assets/script/Monitor/ExportBundle.h"

#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Assets/script/DebugUiRedaction.h"
#include "Assets/script/DebugerLog.h"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Monitor/MonitorJson.h"
#include "Engine/core/clock.hpp"
#include "Engine/host/services.hpp"

namespace Monitor {
namespace {

// One console line as plain text: its line breaks, whatever their form, become "\n".
void appendPlainLine(std::string& out, const std::string& line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\r') {
            out += '\n';
            // "\r\n" is one break: its '\n' is skipped here, else "a\r\nb" would show an empty
            // line between a and b.
            if (i + 1 < line.size() && line[i + 1] == '\n') ++i;
        } else {
            out += line[i];
        }
    }
    out += '\n';
}

}  // namespace

std::string TimelineNoteLine(int64_t dropped, eng::clock::SystemTime time) {
    nlohmann::ordered_json j{{"type", "truncated"}, {"time", IsoTime(time)}, {"dropped", dropped}};
    return j.dump();
}

bool WriteExportBundle(const std::string& dir, bool redact, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
        if (error) *error = ec ? ec.message() : "not a folder";
        return false;
    }
    int64_t dropped = 0;
    const std::vector<LinkEvent> timeline = LinkMonitor::Get().Timeline(&dropped);

    std::string log, events;
    // The monitor drops events only from a full ring, so the fallback to the current time just
    // keeps front() from being called on an empty list.
    if (dropped > 0)
        events += TimelineNoteLine(dropped, timeline.empty() ? eng::clock::UtcNow() : timeline.front().time) + "\n";
    for (const auto& e : timeline) {
        if (e.kind == LinkEvent::Kind::Log)
            appendPlainLine(log, redact ? Base::DebugUiRedaction::sanitizeDebugUiText(e.text) : e.text);
        events += EventJsonLine(e, redact);
        events += '\n';
    }

    const std::filesystem::path folder(dir);
    const struct {
        const char* name;
        std::string text;
    } files[] = {
        {"log.txt", std::move(log)},
        {"stats.json", BuildStatsJson(redact)},
        {"timeline.jsonl", std::move(events)},
    };
    for (const auto& f : files) {
        std::string why;
        if (!WriteTextFile((folder / f.name).string(), f.text, &why)) {
            if (error) *error = std::string(f.name) + ": " + why;
            return false;
        }
    }
    return true;
}

std::string ExportBundleToDataFolder() {
    const eng::clock::CivilTime now = eng::clock::LocalNow();
    const std::string base = fmt::format("{}/export-{:04}{:02}{:02}-{:02}{:02}{:02}", eng::host::Get().PersistentDataPath(),
                                         now.year, now.month, now.day, now.hour, now.minute, now.second);
    // A second export within the same second gets a folder of its own.
    std::string dir = base;
    std::error_code ec;
    // Tries base, base-2 and so on up to base-999, where the search ends. With ec, exists()
    // reports a failure as false instead of throwing, which ends the search too.
    for (int n = 2; std::filesystem::exists(dir, ec) && n < 1000; ++n) dir = base + "-" + std::to_string(n);
    std::string error;
    if (WriteExportBundle(dir, true, &error)) Base::DebugerLog::Log("Export written>" + dir);
    else Base::DebugerLog::Wrn("Export failed>" + dir + ": " + error);
    return dir;
}

}  // namespace Monitor
