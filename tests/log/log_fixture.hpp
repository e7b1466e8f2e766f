/*
 * Gives each log test a console in a known state and helpers to read back what it queued or wrote
 * to disk. The console's switches and queue are static, so SetUp and TearDown both reset them, or
 * one test's settings would leak into the next. A test calls StartConsole, logs something, then
 * reads Queue or QueuedTexts, or opens DayFile under the temporary folder. Engine-side messages
 * gather in EngineLogSeen once a test has registered RecordEngineLog as a handler.
 */
#pragma once
// A console with fresh class-wide state, its own data folder and a clock the test sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/clock.hpp"
#include "Engine/core/log.hpp"
#include "Engine/core/settings.hpp"
#include "Engine/core/world.hpp"
#include "tests/support/test_support.hpp"

namespace gc::test {

using Base::Debuger;
using QueuedLine = std::pair<std::string, eng::Color>;

// Records what reaches the engine's log-message event (main-thread writes only).
struct EngineLogRecord {
    std::string message;
    eng::LogType type;
};
// One list shared by every file that includes this header, since the function is inline. It has no
// lock of its own.
inline std::vector<EngineLogRecord>& EngineLogSeen() {
    static std::vector<EngineLogRecord> seen;
    return seen;
}
inline void RecordEngineLog(const std::string& message, const std::string&, eng::LogType type) {
    EngineLogSeen().push_back({message, type});
}

inline eng::clock::CivilTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    eng::clock::CivilTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    t.millisecond = ms;
    return t;
}

class LogFixture : public ::testing::Test {
protected:
    // With this time a line is stamped "[09:05:07.042] " and DayFile(2025, 3, 7) names the file of
    // the day.
    LogFixture() : clock_(At(2025, 3, 7, 9, 5, 7, 42)) {}

    void SetUp() override {
        eng::World::Get().Clear();
        UseDataFolder(dir_.Path());
        ClearLines();
        Debuger::able.store(false);
        Debuger::debugWorking.store(false);
        Debuger::logToConsole.store(false);
        Debuger::PopupException.store(false);
        Debuger::saveLogCout.store(500);
        eng::app::SetPlaying(true);
        EngineLogSeen().clear();
    }

    void TearDown() override {
        eng::enginelog::RemoveHandler(&RecordEngineLog);
        while (eng::enginelog::HandlerCount(&Debuger::OnSystemLog) > 0) eng::enginelog::RemoveHandler(&Debuger::OnSystemLog);
        eng::World::Get().Clear();
        Debuger::able.store(false);
        Debuger::debugWorking.store(false);
        Debuger::logToConsole.store(false);
        Debuger::useLogFolderWatch(true);
        Debuger::resetLogFiles();
        ClearLines();
    }

    // Points the data folder (settings and logs) at `folder`.
    static void UseDataFolder(const std::filesystem::path& folder) {
        // The path has to change first, so that the reload and the log file reset run against the
        // new folder.
        eng::app::SetPersistentDataPath(folder.string());
        eng::settings::Reload();
        Debuger::resetLogFiles();
    }

    static void ClearLines() { gc::test::ClearConsoleLines(); }

    // The console as start-up leaves it, with an empty queue and no copy to the engine log.
    static void StartConsole() {
        Debuger::Enabled(true);
        Debuger::SetWorking();
        Debuger::logToConsole.store(false);
        ClearLines();
    }

    static std::vector<QueuedLine> Queue() {
        // The copy is made under the queue's lock, so callers can walk the result while other
        // threads go on logging.
        std::lock_guard lock(Debuger::toLogQueueLock);
        return {Debuger::toLogQueue.begin(), Debuger::toLogQueue.end()};
    }

    // Queued texts without their "[HH:mm:ss.fff] " stamps.
    static std::vector<std::string> QueuedTexts() {
        std::vector<std::string> texts;
        // The stamp is 15 characters: two brackets, 12 for the time and one space. A shorter line
        // is kept whole, as substr would throw if the start lay past its end.
        for (auto& [line, colour] : Queue()) texts.push_back(line.size() >= 15 ? line.substr(15) : line);
        return texts;
    }

    std::filesystem::path LogsDir() const { return dir_.Path() / "logs"; }
    std::filesystem::path DayFile(int y, int m, int d) const {
        // Month and day are not zero-padded: 7 March 2025 gives "2025-3-7.log".
        return LogsDir() / (std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d) + ".log");
    }

    TempDir dir_;
    eng::clock::ScopedTestClock clock_;
};

}  // namespace gc::test
