// The export bundle: its three files from the monitor's timeline, the note of a truncated
// timeline, failures, and the data-folder export of the window's action.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Assets/script/Monitor/ExportBundle.h"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Monitor/MonitorJson.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/clock.hpp"
#include "tests/support/test_support.hpp"

using Monitor::HeartbeatOutcome;
using Monitor::LinkMonitor;
using Monitor::LinkState;
using Monitor::LogLevel;
namespace fs = std::filesystem;

namespace {

using gc::test::SplitLines;

// LinkMonitor is one object shared by the whole process, so it is reset on both sides of a test:
// before, to drop events left by earlier code, and after, to leave none behind.
class ExportBundle : public ::testing::Test {
protected:
    void SetUp() override { LinkMonitor::Get().Reset(); }
    void TearDown() override { LinkMonitor::Get().Reset(); }
    gc::test::TempDir dir;
};

}  // namespace

TEST_F(ExportBundle, WritesTheSessionsLinesStatisticsAndTimeline) {
    auto& m = LinkMonitor::Get();
    m.RecordLogLine(LogLevel::Log, "[04:05:06.789] Connecting server>SEA 192.0.2.10:50000");
    m.RecordState(LinkState::Connecting, 1);
    m.RecordState(LinkState::Connected);
    // One record with both a CRLF and a lone CR: log.txt must break it into three lines, which
    // makes four lines from the two log records. The state, heartbeat and ping events add none
    // there; they show up in timeline.jsonl.
    m.RecordLogLine(LogLevel::Error, "[04:05:07.000] first\r\nsecond\rthird");
    // The 2 is not a number of time-outs: this single call makes heartbeat.timedOut 1 in the
    // statistics below.
    m.RecordHeartbeat(HeartbeatOutcome::TimedOut, 2);
    m.RecordPing(true, 4, "Ping: system ok");

    // Both passes export the same recorded events. The redacted pass comes first, so the raw one
    // also shows that redaction works on the written text and leaves the address in the monitor.
    for (const bool redact : {true, false}) {
        SCOPED_TRACE(redact);
        // None of the three nested folders exists yet, so the export has to create the missing
        // parents too.
        const fs::path out = dir.Path() / (redact ? "a/new/folder" : "raw");
        std::string error;
        ASSERT_TRUE(Monitor::WriteExportBundle(out.string(), redact, &error)) << error;

        const std::string log = gc::test::ReadFile(out / "log.txt");
        EXPECT_EQ(log.find('\r'), std::string::npos) << "plain \\n lines";
        EXPECT_EQ(SplitLines(log), (std::vector<std::string>{redact ? "[04:05:06.789] Connecting server>SEA [ip]"
                                                              : "[04:05:06.789] Connecting server>SEA 192.0.2.10:50000",
                                                       "[04:05:07.000] first", "second", "third"}))
            << log;
        EXPECT_EQ(log.back(), '\n');

        // Every event of the timeline, in order, as the event stream writes it.
        const auto timeline = m.Timeline();
        const auto events = SplitLines(gc::test::ReadFile(out / "timeline.jsonl"));
        // An ASSERT, because the loop below indexes timeline by the positions of events and must
        // not run past its end.
        ASSERT_EQ(events.size(), timeline.size());
        for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], Monitor::EventJsonLine(timeline[i], redact));

        const auto stats = nlohmann::json::parse(gc::test::ReadFile(out / "stats.json"));
        EXPECT_EQ(stats["monitor"]["heartbeat"]["timedOut"], 1);
        EXPECT_EQ(stats["monitor"]["state"], "connected");
        EXPECT_FALSE(fs::exists(out / "stats.json.tmp"));
    }
}

TEST_F(ExportBundle, ATruncatedTimelineSaysHowManyEventsAreGone) {
    auto& m = LinkMonitor::Get();
    const std::size_t extra = 7;
    for (std::size_t i = 0; i < LinkMonitor::kMaxTimeline + extra; ++i) m.RecordLogLine(LogLevel::Log, "line " + std::to_string(i));
    // A null error pointer is allowed when the caller does not want the reason.
    ASSERT_TRUE(Monitor::WriteExportBundle(dir.Str(), true, nullptr));
    const auto events = SplitLines(gc::test::ReadFile(dir.Path() / "timeline.jsonl"));
    // The extra line is the truncation note, which comes before the kept events. log.txt gets no
    // such note, so its count below is exactly kMaxTimeline.
    ASSERT_EQ(events.size(), LinkMonitor::kMaxTimeline + 1);
    const auto note = nlohmann::json::parse(events[0]);
    EXPECT_EQ(note["type"], "truncated");
    EXPECT_EQ(note["dropped"], extra);
    EXPECT_EQ(note["time"], nlohmann::json::parse(events[1])["time"]) << "the time of the oldest event kept";
    EXPECT_EQ(nlohmann::json::parse(events[1])["text"], "line 7");
    const auto log = SplitLines(gc::test::ReadFile(dir.Path() / "log.txt"));
    ASSERT_EQ(log.size(), LinkMonitor::kMaxTimeline);
    EXPECT_EQ(log.front(), "line 7");
}

TEST_F(ExportBundle, FailuresNameTheFileAndTheReason) {
    // The folder is a file.
    const fs::path file = dir.Path() / "plain-file";
    // The unnamed stream is destroyed at the end of the statement, which closes the file before
    // the export meets it.
    std::ofstream(file) << "x";
    std::string error;
    EXPECT_FALSE(Monitor::WriteExportBundle(file.string(), true, &error));
    EXPECT_FALSE(error.empty());

    // One of the bundle's names is taken by a folder: the files before it are written.
    const fs::path out = dir.Path() / "bundle";
    fs::create_directories(out / "stats.json");
    error.clear();
    EXPECT_FALSE(Monitor::WriteExportBundle(out.string(), true, &error));
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the file's name.
    EXPECT_EQ(error.rfind("stats.json: ", 0), 0u) << error;
    EXPECT_TRUE(fs::exists(out / "log.txt"));
    EXPECT_FALSE(fs::exists(out / "stats.json.tmp"));
}

TEST_F(ExportBundle, DataFolderExportsAreNamedByTheLocalTimeAndLogged) {
    gc::test::TempDir data;
    // The data path is process-wide, so it is saved here and put back on the last line. The checks
    // in between are EXPECTs, which carry on after a failure and so do not skip that line.
    const std::string before = eng::app::PersistentDataPath();
    eng::app::SetPersistentDataPath(data.Str());
    // The clock is held at 09:05:07.042, so both exports fall in the same second and ask for the
    // same folder name; the milliseconds are not part of it.
    eng::clock::ScopedTestClock clock(eng::clock::CivilTime{2026, 12, 3, 9, 5, 7, 42}, std::chrono::hours(8));
    Base::Debuger::Enabled(true);
    Base::Debuger::SetWorking();
    Base::Debuger::logToConsole.store(false);

    const std::string first = Monitor::ExportBundleToDataFolder();
    const std::string second = Monitor::ExportBundleToDataFolder();
    EXPECT_EQ(first, data.Str() + "/export-20261203-090507");
    EXPECT_EQ(second, first + "-2") << "a second export in the same second keeps the first";
    for (const auto& d : {first, second})
        for (const char* name : {"log.txt", "stats.json", "timeline.jsonl"}) EXPECT_TRUE(fs::is_regular_file(fs::path(d) / name)) << d << name;
    // The second bundle holds the line that logged the first one (redacted as the window shows it).
    EXPECT_NE(gc::test::ReadFile(fs::path(second) / "log.txt").find("Export written>" + Base::Debuger::sanitizeDebugUiText(first) + "\n"),
              std::string::npos)
        << gc::test::ReadFile(fs::path(second) / "log.txt");

    // A data folder that cannot hold the bundle: a warning line.
    const fs::path blocked = data.Path() / "blocked";
    // A plain file stands where the data folder should be, so no export folder can be created
    // under it.
    std::ofstream(blocked) << "x";
    eng::app::SetPersistentDataPath(blocked.string());
    // The path is returned even when the export fails; the warning must carry that same path,
    // followed by a colon and the reason.
    const std::string failed = Monitor::ExportBundleToDataFolder();
    bool warned = false;
    for (const auto& e : LinkMonitor::Get().Timeline())
        if (e.kind == Monitor::LinkEvent::Kind::Log && e.level == LogLevel::Warning &&
            e.text.find("Export failed>" + failed + ": ") != std::string::npos)
            warned = true;
    EXPECT_TRUE(warned);
    eng::app::SetPersistentDataPath(before);
}
