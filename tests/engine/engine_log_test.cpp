// The engine log's event: raised on the main thread, synchronously for its own messages and at
// its next drain for those of other threads; escaped failures as exception reports; its day
// files, under a test clock: the change at midnight, the week kept, a file removed or linked,
// a folder that cannot be made, and threads that write across midnight.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "Engine/core/log.hpp"
#include "Engine/runtime/cancellation.hpp"
#include "Engine/runtime/executor.hpp"
#include "tests/support/test_support.hpp"

namespace {
std::vector<std::string> gSeen;
void capture(const std::string& msg, const std::string& stack, eng::LogType type) {
    gSeen.push_back(std::string(eng::LogTypeName(type)) + "|" + msg + "|" + stack);
}
}  // namespace

TEST(EngineLog, EventOnTheMainThreadAndRemoveDropsOneRegistration) {
    gSeen.clear();
    eng::enginelog::AddHandler(&capture);
    eng::enginelog::AddHandler(&capture);
    eng::enginelog::Write(eng::LogType::Warning, "w", "stack");
    EXPECT_EQ(gSeen.size(), 2u);
    eng::enginelog::RemoveHandler(&capture);
    EXPECT_EQ(eng::enginelog::HandlerCount(&capture), 1);
    eng::enginelog::Write(eng::LogType::Log, "m");
    eng::enginelog::RemoveHandler(&capture);
    EXPECT_EQ(eng::enginelog::HandlerCount(&capture), 0);
    EXPECT_EQ(gSeen, (std::vector<std::string>{"Warning|w|stack", "Warning|w|stack", "Log|m|"}));
}

// Messages of other threads are raised on the main thread when it drains its queue, in the order
// they were written, with their types and stacks; copies of the program's own lines (WriteEcho)
// are raised only when written on the main thread.
TEST(EngineLog, MessagesOfOtherThreadsAreRaisedOnTheMainThreadInOrder) {
    gSeen.clear();
    eng::enginelog::SetOutputEnabled(false);
    eng::enginelog::AddHandler(&capture);
    std::thread([] {
        eng::enginelog::Write(eng::LogType::Error, "from worker 1", "at Worker ()");
        eng::enginelog::WriteEcho(eng::LogType::Log, "a copy of a worker's own line");
    }).join();
    std::thread([] { eng::enginelog::Write(eng::LogType::Warning, "from worker 2"); }).join();
    EXPECT_TRUE(gSeen.empty()) << "raised on the main thread only";
    eng::enginelog::WriteEcho(eng::LogType::Log, "a copy of a main-thread line");
    EXPECT_TRUE(gc::test::PumpUntil([] { return gSeen.size() >= 3; }, std::chrono::seconds(5)));
    gc::test::PumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(gSeen, (std::vector<std::string>{"Log|a copy of a main-thread line|", "Error|from worker 1|at Worker ()",
                                               "Warning|from worker 2|"}));

    // Written while the main thread does not drain: at most 1000 wait, the rest are counted.
    gSeen.clear();
    std::thread([] {
        for (int i = 0; i < 1500; ++i) eng::enginelog::Write(eng::LogType::Error, "flood " + std::to_string(i));
    }).join();
    eng::MainQueue().Drain();
    ASSERT_EQ(gSeen.size(), 1001u);
    EXPECT_EQ(gSeen[0], "Error|flood 0|");
    EXPECT_EQ(gSeen[999], "Error|flood 999|");
    EXPECT_EQ(gSeen[1000].rfind("Warning|500 engine messages of other threads were not shown", 0), 0u) << gSeen[1000];
    eng::enginelog::RemoveHandler(&capture);
    eng::enginelog::SetOutputEnabled(true);
}

// An escaped failure is written as the exception type with the type's name, "Exception:" and the
// message, so that the console's rule for exception reports picks it up.
TEST(EngineLog, EscapedFailuresAreWrittenAsExceptions) {
    struct Case {
        std::exception_ptr error;
        const char* where;
        std::string seen;
    } cases[] = {
        {std::make_exception_ptr(std::runtime_error("boom")), "worker job",
         "Exception|std::runtime_error Exception: boom|worker job"},
        {std::make_exception_ptr(std::out_of_range("index 7")), "", "Exception|std::out_of_range Exception: index 7|"},
        {std::make_exception_ptr(42), "I/O thread", "Exception|unknown Exception: unknown failure|I/O thread"},
        {std::make_exception_ptr(eng::OperationCanceledException()), "",
         "Exception|eng::OperationCanceledException: " + eng::ExceptionMessage(std::make_exception_ptr(
                                                              eng::OperationCanceledException())) + "|"},
    };
    eng::enginelog::SetOutputEnabled(false);
    eng::enginelog::AddHandler(&capture);
    for (const auto& c : cases) {
        gSeen.clear();
        eng::enginelog::WriteException(c.error, c.where);
        ASSERT_EQ(gSeen.size(), 1u);
        EXPECT_EQ(gSeen[0], c.seen);
    }
    eng::enginelog::RemoveHandler(&capture);
    eng::enginelog::SetOutputEnabled(true);
}

namespace {
namespace fs = std::filesystem;
using eng::clock::CivilTime;

CivilTime at(int year, int month, int day, int hour = 12, int minute = 0, int second = 0, int ms = 0) {
    return {.year = year, .month = month, .day = day, .hour = hour, .minute = minute, .second = second, .millisecond = ms};
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Output on, to day files in a folder of its own, under a test clock; back to standard error and
// quiet afterwards.
class EngineLogDayFiles : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.Path() / "engine";
        eng::enginelog::SetOutputEnabled(true);
    }
    void TearDown() override {
        eng::enginelog::SetOutputFolder("");
        eng::enginelog::SetOutputEnabled(std::getenv("GC_TEST_VERBOSE") != nullptr);
    }
    std::string day(const char* name) const { return gc::test::ReadFile(folder / name); }

    gc::test::TempDir dir;
    fs::path folder;
    eng::clock::ScopedTestClock clock{at(2026, 12, 31, 23, 59, 59, 998)};
};

}  // namespace

// The message at 23:59:59.999 goes to the old day's file, the next one to the new day's: no
// message is lost or misfiled at midnight, and the names have no leading zeros.
TEST_F(EngineLogDayFiles, EachMessageGoesToTheFileOfItsLocalDay) {
    eng::enginelog::SetOutputFolder(folder.string() + "/");
    eng::enginelog::Write(eng::LogType::Log, "one");
    clock.Advance(std::chrono::milliseconds(1));
    eng::enginelog::Write(eng::LogType::Error, "at 23:59:59.999", "at Somewhere ()");
    clock.Advance(std::chrono::milliseconds(1));
    eng::enginelog::Write(eng::LogType::Warning, "at midnight");
    clock.SetLocal(at(2027, 1, 2, 0, 0, 0));
    eng::enginelog::WriteEcho(eng::LogType::Log, "the next day");
    EXPECT_EQ(day("2026-12-31.log"), "[Log] one\n[Error] at 23:59:59.999\nat Somewhere ()\n");
    EXPECT_EQ(day("2027-1-1.log"), "[Warning] at midnight\n");
    EXPECT_EQ(day("2027-1-2.log"), "[Log] the next day\n");
}

// Day files of seven or more days back go at start-up and when the day changes; names that are
// no date, folders, and the old single engine.log beside the folder stay.
TEST_F(EngineLogDayFiles, AWeekIsKeptAtStartUpAndAtTheChangeOfDay) {
    fs::create_directories(folder / "2026-12-1.log");  // a folder of a day file's name
    for (const char* name : {"2026-12-23.log", "2026-12-24.log", "2026-12-25.log", "2026-12-30.log", "2025-1-1.txt",
                             "notes.log", "a-b-c.log", "2025-13-40.log", "2026-12-5-1.log"})
        writeFile(folder / name, "x");
    writeFile(dir.Path() / "target.log", "target");
    fs::create_symlink(dir.Path() / "target.log", folder / "2026-12-2.log");
    writeFile(dir.Path() / "engine.log", "a user's file");

    eng::enginelog::SetOutputFolder(folder.string());
    const auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
        return out;
    };
    const std::set<std::string> kept{"2026-12-1.log", "2026-12-25.log", "2026-12-30.log", "notes.log",
                                     "a-b-c.log",     "2025-13-40.log", "2026-12-5-1.log"};
    EXPECT_EQ(names(), kept) << "at start-up, before any message";
    EXPECT_EQ(gc::test::ReadFile(dir.Path() / "target.log"), "target") << "a link goes, its target stays";

    eng::enginelog::Write(eng::LogType::Log, "last of the year");
    clock.Advance(std::chrono::milliseconds(5));
    EXPECT_EQ(names().count("2026-12-25.log"), 1u) << "six days back on the 31st";
    eng::enginelog::Write(eng::LogType::Log, "first of the year");
    auto now = kept;
    now.erase("2026-12-25.log");
    now.insert({"2026-12-31.log", "2027-1-1.log"});
    EXPECT_EQ(names(), now);
    EXPECT_EQ(gc::test::ReadFile(dir.Path() / "engine.log"), "a user's file");
}

// The day's path is opened for appending: a file removed by hand is created again with the next
// message, and a symbolic link there is followed (the link stays a link).
TEST_F(EngineLogDayFiles, ARemovedFileIsCreatedAgainAndALinkIsFollowed) {
    clock.SetLocal(at(2026, 12, 3));
    eng::enginelog::SetOutputFolder(folder.string());
    eng::enginelog::Write(eng::LogType::Log, "before");
    ASSERT_EQ(day("2026-12-3.log"), "[Log] before\n");
    fs::remove(folder / "2026-12-3.log");
    eng::enginelog::Write(eng::LogType::Log, "after the removal");
    EXPECT_EQ(day("2026-12-3.log"), "[Log] after the removal\n");

    fs::remove(folder / "2026-12-3.log");
    writeFile(dir.Path() / "elsewhere.log", "kept\n");
    fs::create_symlink(dir.Path() / "elsewhere.log", folder / "2026-12-3.log");
    eng::enginelog::Write(eng::LogType::Warning, "through the link");
    EXPECT_TRUE(fs::is_symlink(folder / "2026-12-3.log"));
    EXPECT_EQ(gc::test::ReadFile(dir.Path() / "elsewhere.log"), "kept\n[Warning] through the link\n");
}

// Where the folder cannot be made, messages go to standard error after one line saying why;
// once it can, they go to the file again.
TEST_F(EngineLogDayFiles, AFolderThatCannotBeMadeSendsMessagesToStandardError) {
    writeFile(folder, "a file where the folder goes");
    eng::enginelog::SetOutputFolder(folder.string());
    ::testing::internal::CaptureStderr();
    eng::enginelog::Write(eng::LogType::Log, "first");
    eng::enginelog::Write(eng::LogType::Log, "second");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[Warning] Engine log file write failed>" + (folder / "2026-12-31.log").string() + ": Not a directory"), 0u)
        << err;
    EXPECT_EQ(err.find("write failed", 40), std::string::npos) << "said once: " << err;
    EXPECT_NE(err.find("[Log] first\n[Log] second\n"), std::string::npos) << err;

    fs::remove(folder);
    eng::enginelog::Write(eng::LogType::Log, "third");
    EXPECT_EQ(day("2026-12-31.log"), "[Log] third\n");
}

// Threads that write while the day changes: every message is in exactly one file, in each thread's
// order, and none of a thread's messages in the old day's file was written after one in the new.
TEST_F(EngineLogDayFiles, ThreadsWritingAcrossMidnightLoseNothing) {
    eng::enginelog::SetOutputFolder(folder.string());
    // Each thread writes kEach messages and goes on until it has seen the change of day, so that
    // both days get some whatever the scheduling.
    constexpr int kThreads = 4, kEach = 1500;
    std::atomic<int> written{0};
    std::atomic<bool> changed{false};
    std::array<int, kThreads> counts{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &written, &changed, &counts] {
            int i = 0;
            for (; i < kEach || !changed.load(); ++i) {
                eng::enginelog::Write(eng::LogType::Log, std::to_string(t) + " " + std::to_string(i));
                written.fetch_add(1, std::memory_order_relaxed);
            }
            counts[t] = i;
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (written.load() < kThreads * kEach / 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    clock.SetLocal(at(2027, 1, 1, 0, 0, 0));
    changed.store(true);
    for (auto& th : threads) th.join();

    std::map<int, std::vector<int>> seen;  // thread -> its numbers, old day's file first
    std::map<int, int> lastOfOldDay;
    for (const char* name : {"2026-12-31.log", "2027-1-1.log"}) {
        for (const auto& line : gc::test::SplitLines(day(name))) {
            int t = -1, i = -1;
            ASSERT_EQ(std::sscanf(line.c_str(), "[Log] %d %d", &t, &i), 2) << line;
            seen[t].push_back(i);
        }
        if (std::string(name) == "2026-12-31.log")
            for (const auto& [t, numbers] : seen) lastOfOldDay[t] = numbers.empty() ? -1 : numbers.back();
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
    int inOldDay = 0, total = 0;
    for (const auto& [t, numbers] : seen) {
        SCOPED_TRACE(t);
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(counts[t]));
        for (int i = 0; i < counts[t]; ++i) ASSERT_EQ(numbers[i], i) << "lost, doubled or out of order";
        inOldDay += lastOfOldDay.count(t) ? lastOfOldDay.at(t) + 1 : 0;
        total += counts[t];
    }
    EXPECT_GE(inOldDay, kThreads * kEach / 2);
    EXPECT_LE(inOldDay, total - kThreads) << "each thread wrote after it saw the change";
}
