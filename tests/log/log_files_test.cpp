// Day files: names, line layout, the day switch, the 7-day cleaning, files removed or replaced
// while open, folders that cannot be written, many threads at once, and the saved console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "Assets/script/Launch.h"
#include "tests/log/log_fixture.hpp"

namespace {

using namespace gc::test;
namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

int CountContaining(const std::vector<std::string>& texts, const std::string& part) {
    int n = 0;
    for (const auto& t : texts)
        if (t.find(part) != std::string::npos) ++n;
    return n;
}

class LogFiles : public LogFixture {
protected:
    void CheckEightThreadsLoseAndTearNoLine(const std::function<void(int, int)>& pause);
};

TEST_F(LogFiles, LinesAreWrittenWithTagAndUnpaddedTimeAfterALineBreak) {
    StartConsole();
    EXPECT_FALSE(fs::exists(DayFile(2025, 3, 7)) && !ReadFile(DayFile(2025, 3, 7)).empty());
    Debuger::Log("Debuger started");
    Debuger::Wrn("w", 2);
    clock_.SetLocal(At(2025, 3, 7, 14, 30, 59, 1));
    Debuger::Err("utf-8: h\xc3\xa9llo \xe2\x9c\x93");
    EXPECT_EQ(ReadFile(DayFile(2025, 3, 7)),
              "\r\nlog-9:5:7: [09:05:07.042] Debuger started"
              "\r\nwrn-9:5:7: [09:05:07.042] w,2"
              "\r\nerr-14:30:59: [14:30:59.001] utf-8: h\xc3\xa9llo \xe2\x9c\x93");
}

TEST_F(LogFiles, DayFileIsNamedByTheLocalDateWithoutLeadingZeros) {
    struct Case {
        eng::clock::CivilTime at;
        std::string name;
    };
    const Case cases[] = {
        {At(2025, 3, 7, 9, 5, 7), "2025-3-7.log"},
        {At(2025, 12, 31, 23, 59, 59, 999), "2025-12-31.log"},
        {At(2026, 1, 1), "2026-1-1.log"},
        {At(2024, 2, 29, 12), "2024-2-29.log"},
        {At(2100, 10, 5), "2100-10-5.log"},
    };
    for (const auto& c : cases) {
        clock_.SetLocal(c.at);
        EXPECT_EQ(Debuger::getLogFilePath(), dir_.Str() + "/logs/" + c.name);
    }
    EXPECT_TRUE(fs::is_directory(LogsDir()));
}

// Log2File files a line that was stamped earlier by its own clock reading.
TEST_F(LogFiles, Log2FileFilesAStampedLineByItsOwnClockReading) {
    StartConsole();
    clock_.SetLocal(At(2025, 3, 7, 23, 59, 59, 999));
    Debuger::Log("before");
    const std::string stamped = Debuger::addLogTime("late");
    clock_.Advance(std::chrono::milliseconds(1));
    Debuger::Log2File("log", stamped);
    Debuger::Log("after");
    EXPECT_EQ(ReadFile(DayFile(2025, 3, 7)), "\r\nlog-23:59:59: [23:59:59.999] before");
    EXPECT_EQ(ReadFile(DayFile(2025, 3, 8)),
              "\r\nlog-0:0:0: [23:59:59.999] late"
              "\r\nlog-0:0:0: [00:00:00.000] after");
}

// The clock that AdvanceAfterQueueing moves, and by how much (set by the test).
eng::clock::ScopedTestClock* g_movedClock = nullptr;
std::chrono::nanoseconds g_moveBy{0};
// A line listener: once a line is queued, and before Log writes it to its file, the clock moves on.
void AdvanceAfterQueueing(const std::string&, const eng::Color&) {
    if (g_movedClock) g_movedClock->Advance(g_moveBy);
}

// Log reads the clock once per line: the stamp, the file line's time and the day file all come
// from that reading, even when the clock passes midnight before the line reaches its file.
TEST_F(LogFiles, LoggedLineGoesToTheDayOfItsOwnClockReading) {
    StartConsole();
    clock_.SetLocal(At(2025, 3, 7, 23, 59, 59, 999));
    struct Listening {
        explicit Listening(eng::clock::ScopedTestClock& clock) {
            g_movedClock = &clock;
            Debuger::lineListener.store(&AdvanceAfterQueueing);
        }
        ~Listening() {
            Debuger::lineListener.store(nullptr);
            g_movedClock = nullptr;
        }
    } listening(clock_);
    g_moveBy = std::chrono::milliseconds(1);
    Debuger::Log("late");  // read at 23:59:59.999, written at 00:00:00.000
    g_moveBy = std::chrono::nanoseconds(0);
    Debuger::Log("after");
    EXPECT_EQ(ReadFile(DayFile(2025, 3, 7)), "\r\nlog-23:59:59: [23:59:59.999] late");
    EXPECT_EQ(ReadFile(DayFile(2025, 3, 8)), "\r\nlog-0:0:0: [00:00:00.000] after");
}

TEST_F(LogFiles, InstanceCreationDeletesDayFilesSevenOrMoreDaysOld) {
    struct Case {
        eng::clock::CivilTime now;
        std::vector<std::string> deleted;
        std::vector<std::string> kept;
    };
    const std::vector<std::string> neverDayFiles = {
        "notes.log",      "a-b-c.log",       "2025-13-40.log", "2025-2-30.log", "2025-3-1.log.bak",
        "1-2-3-4.log",    "2025-3.log",      "-3-1.log",       "2030-1-1.log",  "99999999999-1-1.log",
        "2025-3-x1.log",  "0-1-1.log",
    };
    const Case cases[] = {
        {At(2025, 3, 14), {"2025-3-7.log", "2025-3-1.txt", "2024-2-29.log", "2025-03-01.log", "2025-3-6"},
         {"2025-3-8.log", "2025-3-13.log", "2025-3-14.log"}},
        {At(2025, 3, 13, 23, 59, 59, 999), {"2025-3-6.log"}, {"2025-3-7.log", "2025-3-13.log"}},
        {At(2025, 1, 3, 8), {"2024-12-27.log"}, {"2024-12-28.log", "2025-1-3.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.now.year << "-" << c.now.month << "-" << c.now.day);
        eng::World::Get().Clear();
        TempDir data;
        UseDataFolder(data.Path());
        clock_.SetLocal(c.now);
        fs::create_directories(data.Path() / "logs" / "2020-1-1.log");  // a folder, not a file
        for (const auto& names : {c.deleted, c.kept, neverDayFiles})
            for (const auto& name : names) WriteFile(data.Path() / "logs" / name, "x");

        StartConsole();
        ASSERT_TRUE(Debuger::instanceAlive());
        for (const auto& name : c.deleted) EXPECT_FALSE(fs::exists(data.Path() / "logs" / name)) << name;
        for (const auto& name : c.kept) EXPECT_TRUE(fs::exists(data.Path() / "logs" / name)) << name;
        for (const auto& name : neverDayFiles) EXPECT_TRUE(fs::exists(data.Path() / "logs" / name)) << name;
        EXPECT_TRUE(fs::is_directory(data.Path() / "logs" / "2020-1-1.log"));
        EXPECT_EQ(CountContaining(QueuedTexts(), "Old log"), 0);
        eng::World::Get().Clear();
        UseDataFolder(dir_.Path());
    }
}

TEST_F(LogFiles, StartUpCompletesWithStrayNamesInTheLogFolder) {
    fs::create_directories(LogsDir());
    for (const char* name : {"a-b-c.log", "2025-13-40.log", "--.log", "2025-0-0.log"}) WriteFile(LogsDir() / name, "x");
    eng::World::Get().CreateEntity("Launch")->AddComponent<Launch>();
    eng::World::Get().RunStartsAndUpdates();
    EXPECT_TRUE(Debuger::IsWorking());
    EXPECT_EQ(eng::enginelog::HandlerCount(&Debuger::OnSystemLog), 1);
    EXPECT_EQ(QueuedTexts().back(), "Debuger started");
    EXPECT_EQ(ReadFile(DayFile(2025, 3, 7)), "\r\nlog-9:5:7: [09:05:07.042] Debuger started");
}

TEST_F(LogFiles, MissingFoldersAreCreatedOutermostFirst) {
    const fs::path data = dir_.Path() / "a" / "b" / "c";
    UseDataFolder(data);
    StartConsole();
    Debuger::Log("first");
    EXPECT_EQ(ReadFile(data / "logs" / "2025-3-7.log"), "\r\nlog-9:5:7: [09:05:07.042] first");

    struct Case {
        std::string path;
        bool isFile;
        std::string folder;
    };
    const Case cases[] = {
        {"x/y/z/", false, "x/y/z"},
        {"x/y/z", false, "x/y/z"},
        {"p/q/file.log", true, "p/q"},
        {"p/q/", false, "p/q"},
    };
    for (const auto& c : cases) {
        Debuger::createString2Directory((dir_.Path() / c.path).string(), c.isFile);
        EXPECT_TRUE(fs::is_directory(dir_.Path() / c.folder)) << c.path;
    }
    EXPECT_FALSE(fs::exists(dir_.Path() / "p/q/file.log"));
}

// What happens to the open day file between two lines; the second line must be in a file at the
// day's path when its call returns. Each case runs right after the file's first line (its own
// creation is still queued in the folder's watch) and after several more.
TEST_F(LogFiles, FileRemovedOrReplacedWhileOpenIsCreatedAgainAtItsPath) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file, const fs::path& scratch)> act;
        std::string foreign;       // what the day file holds apart from our lines afterwards
        bool keepsEarlier = false;  // the lines written before stay in the day file
        bool movesEarlier = false;  // the lines written before are in the scratch file
    };
    const std::string second = "\r\nlog-9:5:7: [09:05:07.042] second";
    const Case cases[] = {
        {"removed", [](const fs::path& f, const fs::path&) { fs::remove(f); }, ""},
        {"moved away", [](const fs::path& f, const fs::path& s) { fs::rename(f, s); }, "", false, true},
        {"replaced by rename",
         [](const fs::path& f, const fs::path& s) {
             WriteFile(s, "other");
             fs::rename(s, f);
         },
         "other"},
        {"removed and written again",
         [](const fs::path& f, const fs::path&) {
             fs::remove(f);
             WriteFile(f, "new");
         },
         "new"},
        {"folder removed", [](const fs::path& f, const fs::path&) { fs::remove_all(f.parent_path()); }, ""},
        {"folder moved away",
         [](const fs::path& f, const fs::path& s) { fs::rename(f.parent_path(), s.parent_path() / "old-logs"); }, ""},
        {"truncated", [](const fs::path& f, const fs::path&) { fs::resize_file(f, 0); }, ""},
        {"untouched", [](const fs::path&, const fs::path&) {}, "", true},
    };
    for (const int moreLines : {0, 8}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " after " << 1 + moreLines << " lines");
            TempDir data;
            UseDataFolder(data.Path());
            StartConsole();
            const fs::path file = data.Path() / "logs" / "2025-3-7.log";
            const fs::path scratch = data.Path() / "scratch.log";
            std::string earlier = "\r\nlog-9:5:7: [09:05:07.042] first";
            Debuger::Log("first");
            for (int i = 0; i < moreLines; ++i) {
                Debuger::Log("more", i);
                earlier += "\r\nlog-9:5:7: [09:05:07.042] more," + std::to_string(i);
            }
            ASSERT_EQ(ReadFile(file), earlier);
            c.act(file, scratch);
            Debuger::Log("second");
            const std::string after = c.foreign + (c.keepsEarlier ? earlier : "") + second;
            EXPECT_EQ(ReadFile(file), after);
            if (c.movesEarlier) {
                EXPECT_EQ(ReadFile(scratch), earlier);
            }
            Debuger::Log("third");
            EXPECT_EQ(ReadFile(file), after + "\r\nlog-9:5:7: [09:05:07.042] third");
            eng::World::Get().Clear();
            UseDataFolder(dir_.Path());
        }
    }
}

// A change between two lines anywhere on the path, from the data folder's parent down to the day
// file: the next line is in a new file at the path when its call returns, and the file that moved
// away holds none of it (the change was noticed before the line was written).
TEST_F(LogFiles, ChangesOnThePathAreNoticedBeforeTheNextLine) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> act;  // the day file: root/parent/data/logs/2025-3-7.log
        std::string foreign;    // what the day file holds besides the next line
        const char* moved;      // where the file with the earlier lines went, under root
    };
    const Case cases[] = {
        {"file removed", [](const fs::path& r) { fs::remove(r / "parent/data/logs/2025-3-7.log"); }, "", nullptr},
        {"file replaced",
         [](const fs::path& r) {
             WriteFile(r / "other.log", "other");
             fs::rename(r / "other.log", r / "parent/data/logs/2025-3-7.log");
         },
         "other", nullptr},
        {"log folder removed", [](const fs::path& r) { fs::remove_all(r / "parent/data/logs"); }, "", nullptr},
        {"log folder renamed",
         [](const fs::path& r) { fs::rename(r / "parent/data/logs", r / "parent/data/old-logs"); }, "",
         "parent/data/old-logs/2025-3-7.log"},
        {"data folder renamed", [](const fs::path& r) { fs::rename(r / "parent/data", r / "parent/old-data"); },
         "", "parent/old-data/logs/2025-3-7.log"},
        {"its parent renamed", [](const fs::path& r) { fs::rename(r / "parent", r / "old-parent"); }, "",
         "old-parent/data/logs/2025-3-7.log"},
    };
    const std::string first = "\r\nlog-9:5:7: [09:05:07.042] first";
    const std::string next = "\r\nlog-9:5:7: [09:05:07.042] next";
    for (const bool watch : {true, false}) {
        Debuger::useLogFolderWatch(watch);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (watch ? ", watch" : ", inode comparison"));
            TempDir root;
            UseDataFolder(root.Path() / "parent" / "data");
            StartConsole();
            const fs::path file = root.Path() / "parent/data/logs/2025-3-7.log";
            Debuger::Log("first");
            ASSERT_EQ(ReadFile(file), first);
            c.act(root.Path());
            Debuger::Log("next");
            EXPECT_EQ(ReadFile(file), c.foreign + next);
            if (c.moved != nullptr) {
                const std::string moved = ReadFile(root.Path() / c.moved);
                EXPECT_EQ(moved, first);
            }
            EXPECT_EQ(CountContaining(QueuedTexts(), "Log file write failed>"), 0);
            eng::World::Get().Clear();
            ClearLines();
            UseDataFolder(dir_.Path());
        }
    }
}

// The data folder on a small file system that fills up: the lines that no longer fit stay in the
// console with one warning, no record is left torn in the day file, and once space returns the
// next line is a whole record.
TEST_F(LogFiles, FullDiskLeavesOnlyWholeRecordsInTheDayFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir root;
    const fs::path small = root.Path() / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a 256 KiB tmpfs: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    UseDataFolder(small / "data");
    StartConsole();
    Debuger::saveLogCout.store(100'000);
    WriteFile(small / "filler", std::string(64 << 10, 'f'));  // removed to make space again
    // Lines of lengths that are no multiple of a page, so that one of them only partly fits.
    auto text = [](int i) { return std::string(1000 + 37 * (i % 11), 'y'); };
    int filled = 0;
    auto faults = [] { return CountContaining(QueuedTexts(), "Log file write failed>"); };
    auto lastQueued = [] {
        std::lock_guard lock(Debuger::toLogQueueLock);
        return Debuger::toLogQueue.empty() ? std::string() : Debuger::toLogQueue.back().first;
    };
    while (filled < 1000 && lastQueued().find("Log file write failed>") == std::string::npos) {
        Debuger::Log("fill", filled, text(filled));
        ++filled;
    }
    ASSERT_EQ(faults(), 1) << "the file system never filled up";
    EXPECT_EQ(CountContaining(QueuedTexts(), "No space left on device"), 1);
    for (int i = 0; i < 5; ++i) Debuger::Log("full", i, text(i));
    EXPECT_EQ(faults(), 1);  // reported once while it keeps failing
    fs::remove(small / "filler");
    Debuger::Log("after", 3, text(3));

    const std::string file = ReadFile(small / "data/logs/2025-3-7.log");
    const std::regex record(R"(log-9:5:7: \[09:05:07\.042\] (fill|full|after),(\d+),(y*))");
    int fills = 0;
    std::string last;
    ASSERT_EQ(file.rfind("\r\n", 0), 0u);
    for (size_t pos = 2; pos <= file.size();) {
        size_t end = file.find("\r\n", pos);
        if (end == std::string::npos) end = file.size();
        const std::string one = file.substr(pos, end - pos);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(one, m, record)) << "a torn record of " << one.size() << " bytes";
        const int i = std::stoi(m[2]);
        EXPECT_EQ(m[3].length(), text(i).size()) << one.substr(0, 40);
        if (m[1] == "fill") {
            EXPECT_EQ(i, fills);
            ++fills;
        }
        last = m[1].str() + "," + m[2].str();
        pos = end + 2;
    }
    EXPECT_EQ(last, "after,3");
    EXPECT_LT(fills, filled);  // the line that met the full disk is not in the file
    EXPECT_GT(fills, 100);
    const auto texts = QueuedTexts();
    EXPECT_EQ(CountContaining(texts, "fill,"), filled);
    EXPECT_EQ(CountContaining(texts, "full,"), 5);
    EXPECT_EQ(CountContaining(texts, "after,"), 1);
    eng::World::Get().Clear();
    UseDataFolder(dir_.Path());
}

// Logging, with its watch of the folders, installs no signal handler, and leaves no descriptor of
// the process raising a signal (O_ASYNC) or directed at a thread.
TEST_F(LogFiles, LoggingInstallsNoSignalHandlerAndNoSignallingDescriptor) {
    auto handlers = [] {
        std::vector<std::pair<std::uintptr_t, int>> all;
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction sa{};
            if (::sigaction(sig, nullptr, &sa) != 0) continue;  // a number that is no signal
            all.emplace_back(reinterpret_cast<std::uintptr_t>(sa.sa_handler), sa.sa_flags);
        }
        return all;
    };
    const auto before = handlers();
    struct sigaction urgent{};
    ASSERT_EQ(::sigaction(SIGURG, nullptr, &urgent), 0);
    EXPECT_EQ(urgent.sa_handler, SIG_DFL);

    StartConsole();
    const fs::path file = DayFile(2025, 3, 7);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) Debuger::Log("thread", t, i);
        });
    for (auto& th : threads) th.join();
    fs::remove(file);
    Debuger::Log("after removal");
    fs::rename(LogsDir(), dir_.Path() / "old-logs");
    Debuger::Log("after move");
    EXPECT_EQ(ReadFile(file), "\r\nlog-9:5:7: [09:05:07.042] after move");

    EXPECT_EQ(handlers(), before);
    ASSERT_EQ(::sigaction(SIGURG, nullptr, &urgent), 0);
    EXPECT_EQ(urgent.sa_handler, SIG_DFL);
    int descriptors = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) continue;  // the listing's own descriptor, closed by now
        ++descriptors;
        EXPECT_EQ(flags & O_ASYNC, 0) << "descriptor " << fd;
        EXPECT_EQ(::fcntl(fd, F_GETSIG), 0) << "descriptor " << fd;
        f_owner_ex owner{};
        if (::fcntl(fd, F_GETOWN_EX, &owner) == 0) {
            EXPECT_EQ(owner.pid, 0) << "descriptor " << fd;
        }
    }
    EXPECT_GT(descriptors, 2);
}

// Another thread removes or replaces the day file, then lets the logging thread log one line: when
// that call returns the line is in a file at the path, whether the checks read the folders' watch
// or compare inodes.
TEST_F(LogFiles, FileReplacedByAnotherThreadHoldsTheNextLineWhenItsCallReturns) {
    struct Route {
        const char* name;
        bool watch;
    };
    const Route routes[] = {{"watch", true}, {"inode comparison", false}};
    struct Action {
        const char* name;
        std::function<void(const fs::path& file, const fs::path& scratch)> act;
        std::string foreign;
    };
    const Action actions[] = {
        {"removed", [](const fs::path& f, const fs::path&) { fs::remove(f); }, ""},
        {"moved away", [](const fs::path& f, const fs::path& s) { fs::rename(f, s); }, ""},
        {"replaced by rename",
         [](const fs::path& f, const fs::path& s) {
             WriteFile(s, "other");
             fs::rename(s, f);
         },
         "other"},
        {"folder removed", [](const fs::path& f, const fs::path&) { fs::remove_all(f.parent_path()); }, ""},
    };
    constexpr int kRounds = 40;
    auto waitFor = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    };
    for (const auto& route : routes) {
        Debuger::useLogFolderWatch(route.watch);
        for (const auto& action : actions) {
            SCOPED_TRACE(testing::Message() << route.name << ", " << action.name);
            TempDir data;
            UseDataFolder(data.Path());
            StartConsole();
            const fs::path file = data.Path() / "logs" / "2025-3-7.log";
            const fs::path scratch = data.Path() / "scratch.log";
            std::atomic<int> go{0}, done{0};
            std::atomic<bool> ready{false}, stop{false};
            std::thread logger([&] {
                for (int i = 0; i < 8; ++i) Debuger::Log("warm", i);
                ready.store(true);
                for (int round = 1; round <= kRounds && !stop.load(); ++round) {
                    // A spin without system calls, so that the line follows the action at once.
                    while (go.load() < round && !stop.load()) {
                    }
                    Debuger::Log("round", round);
                    done.store(round);
                }
            });
            ASSERT_TRUE(waitFor([&] { return ready.load(); }));
            for (int round = 1; round <= kRounds; ++round) {
                action.act(file, scratch);
                go.store(round);
                if (!waitFor([&] { return done.load() >= round; })) {
                    ADD_FAILURE() << "round " << round << " not logged";
                    break;
                }
                const std::string expected =
                    action.foreign + "\r\nlog-9:5:7: [09:05:07.042] round," + std::to_string(round);
                if (ReadFile(file) != expected) {
                    ADD_FAILURE() << "round " << round << ": " << ReadFile(file);
                    break;
                }
            }
            stop.store(true);
            logger.join();
            EXPECT_EQ(CountContaining(QueuedTexts(), "Log file write failed>"), 0);
            eng::World::Get().Clear();
            ClearLines();
            UseDataFolder(dir_.Path());
        }
    }
    Debuger::useLogFolderWatch(true);
}

// The log folder is moved away while a long line is being written into the day file (the file has
// begun to grow and has not reached its full size when the move returns; a removal or rename of
// the file itself waits for the write). The line went into the moved file, and must also be in a
// new file at the day's path when its call returns.
TEST_F(LogFiles, LineWrittenWhileItsFolderIsMovedIsWrittenAgainAtThePath) {
    struct Route {
        const char* name;
        bool watch;
    };
    const Route routes[] = {{"watch", true}, {"inode comparison", false}};
    const std::string big(16 << 20, 'x');
    const std::string line = "\r\nlog-9:5:7: [09:05:07.042] " + big;
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        Debuger::useLogFolderWatch(route.watch);
        int conclusive = 0;
        for (int attempt = 0; attempt < 8 && conclusive == 0; ++attempt) {
            TempDir data;
            UseDataFolder(data.Path());
            StartConsole();
            const fs::path file = data.Path() / "logs" / "2025-3-7.log";
            const fs::path moved = data.Path() / "old-logs";
            std::atomic<bool> ready{false}, go{false}, done{false};
            std::thread logger([&] {
                for (int i = 0; i < 8; ++i) Debuger::Log("warm", i);
                ready.store(true);
                while (!go.load()) std::this_thread::yield();
                Debuger::Log(big);
                done.store(true);
            });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!ready.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            const std::string earlier = ReadFile(file);
            const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);  // the file that moves
            ASSERT_GE(held, 0);
            go.store(true);
            std::error_code ec;
            while (fs::file_size(file, ec) <= earlier.size() && !done.load() &&
                   std::chrono::steady_clock::now() < deadline) {
            }
            fs::rename(file.parent_path(), moved);
            struct stat st{};
            ASSERT_EQ(::fstat(held, &st), 0);
            ::close(held);
            const bool movedDuringTheWrite = static_cast<std::uintmax_t>(st.st_size) < earlier.size() + line.size();
            logger.join();
            if (movedDuringTheWrite) {
                ++conclusive;
                const std::string atPath = ReadFile(file);
                EXPECT_TRUE(atPath == line) << "the day file holds " << atPath.size() << " bytes";
                const std::string inMoved = ReadFile(moved / "2025-3-7.log");
                EXPECT_TRUE(inMoved == earlier + line) << "the moved file holds " << inMoved.size() << " bytes";
            }
            eng::World::Get().Clear();
            ClearLines();
            UseDataFolder(dir_.Path());
        }
        EXPECT_GE(conclusive, 1) << "no move landed inside the write";
    }
    Debuger::useLogFolderWatch(true);
}

// A data folder where no log folder can be made: the console works from the queue, and the
// fault is reported once instead of reaching the logging thread.
TEST_F(LogFiles, UnwritableLogFolderIsReportedOnceAndNeverThrown) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> make;  // returns the data folder to use
    };
    const Case cases[] = {
        {"data folder is a file",
         [](const fs::path& root) {
             WriteFile(root / "data", "x");
             return root / "data";
         }},
        {"logs is a file",
         [](const fs::path& root) {
             fs::create_directories(root / "data");
             WriteFile(root / "data" / "logs", "x");
             return root / "data";
         }},
        {"day file is a folder",
         [](const fs::path& root) {
             fs::create_directories(root / "data" / "logs" / "2025-3-7.log");
             return root / "data";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        UseDataFolder(c.make(root.Path()));
        StartConsole();
        std::thread worker([] {
            for (int i = 0; i < 5; ++i) Debuger::Log("net", i);
            Debuger::Err("net failure");
        });
        worker.join();
        for (int i = 5; i < 8; ++i) Debuger::Wrn("main", i);
        const auto texts = QueuedTexts();
        EXPECT_EQ(CountContaining(texts, "net,"), 5);
        EXPECT_EQ(CountContaining(texts, "main,"), 3);
        EXPECT_EQ(CountContaining(texts, "net failure"), 1);
        EXPECT_EQ(CountContaining(texts, "Log file write failed>"), 1);
        EXPECT_EQ(Debuger::logLock.load(), 0);

        // Writable again: lines are filed again.
        TempDir good;
        UseDataFolder(good.Path());
        Debuger::Log("filed");
        EXPECT_EQ(ReadFile(good.Path() / "logs" / "2025-3-7.log"), "\r\nlog-9:5:7: [09:05:07.042] filed");
        eng::World::Get().Clear();
        ClearLines();
        UseDataFolder(dir_.Path());
    }
}

TEST_F(LogFiles, StartUpCompletesWhenTheLogFolderCannotBeMade) {
    WriteFile(dir_.Path() / "data", "x");
    UseDataFolder(dir_.Path() / "data");
    eng::World::Get().CreateEntity("Launch")->AddComponent<Launch>();
    eng::World::Get().RunStartsAndUpdates();
    EXPECT_TRUE(Debuger::instanceAlive());
    EXPECT_TRUE(Debuger::IsWorking());
    EXPECT_EQ(eng::enginelog::HandlerCount(&Debuger::OnSystemLog), 1);
    const auto texts = QueuedTexts();
    EXPECT_EQ(CountContaining(texts, "Old log files not cleared>"), 1);
    EXPECT_EQ(CountContaining(texts, "Log file write failed>"), 1);
    EXPECT_EQ(CountContaining(texts, "Debuger started"), 1);
    UseDataFolder(dir_.Path());
}

// Eight threads log 2000 lines each; `pause(t, i)` runs before line i of thread t. Every line must
// be in the day file whole, each thread's in its order, and in the queue.
void LogFiles::CheckEightThreadsLoseAndTearNoLine(const std::function<void(int, int)>& pause) {
    Debuger::saveLogCout.store(100'000);
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &ready, &pause] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) {
                pause(t, i);
                if (i % 3 == 0) Debuger::Log("thread", t, "line", i, std::string(i % 97, 'x'));
                else if (i % 3 == 1) Debuger::Wrn("thread", t, "line", i, std::string(i % 97, 'x'));
                else Debuger::Err("thread", t, "line", i, std::string(i % 97, 'x'));
            }
        });
    for (auto& th : threads) th.join();

    const std::string text = ReadFile(DayFile(2025, 3, 7));
    ASSERT_EQ(text.rfind("\r\n", 0), 0u);
    const std::regex line(R"((log|wrn|err)-9:5:7: \[09:05:07\.042\] thread,(\d),line,(\d+),(x*))");
    std::vector<int> next(kThreads, 0);
    size_t count = 0;
    size_t pos = 2;
    while (pos <= text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        const std::string one = text.substr(pos, end - pos);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(one, m, line)) << one;
        const int t = std::stoi(m[2]);
        const int i = std::stoi(m[3]);
        ASSERT_EQ(i, next[t]) << "thread " << t;  // each thread's lines whole and in its order
        EXPECT_EQ(m[1].str(), i % 3 == 0 ? "log" : i % 3 == 1 ? "wrn" : "err");
        EXPECT_EQ(m[4].length(), i % 97);
        ++next[t];
        ++count;
        pos = end + 2;
    }
    EXPECT_EQ(count, size_t{kThreads} * kLines);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
    EXPECT_EQ(Queue().size(), size_t{kThreads} * kLines);
    EXPECT_EQ(Debuger::logLock.load(), 0);
}

TEST_F(LogFiles, EightThreadsLoggingAtOnceLoseAndTearNoLine) {
    StartConsole();
    CheckEightThreadsLoseAndTearNoLine([](int, int) {});
}

// Threads that pause now and then: a line often finds nobody writing and is written by its own
// thread without queueing, while lines of other threads queue behind it, spin or sleep.
TEST_F(LogFiles, ThreadsLoggingInFitsAndStartsLoseAndTearNoLine) {
    StartConsole();
    CheckEightThreadsLoseAndTearNoLine([](int t, int i) {
        if ((i + t) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20 + 10 * t));
        else if ((i + t) % 3 == 0) std::this_thread::yield();
    });
}

// Lines queued together may belong to two days: each goes to the file of the date its append
// read, and none is lost at the switch.
TEST_F(LogFiles, ThreadsLoggingAcrossMidnightSplitTheirLinesByDay) {
    StartConsole();
    Debuger::saveLogCout.store(100'000);
    clock_.SetLocal(At(2025, 3, 7, 23, 59, 59, 900));
    constexpr int kThreads = 6;
    std::atomic<bool> stop{false};
    std::vector<int> counts(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &stop, &counts] {
            int i = 0;
            while (!stop.load()) Debuger::Log(t, i++);
            counts[t] = i;
        });
    auto queued = [] {
        std::lock_guard lock(Debuger::toLogQueueLock);
        return Debuger::toLogQueue.size();
    };
    // Moves the clock on by 1 ms whenever the threads have logged a few more lines: from 100 ms
    // before midnight to 100 ms after it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int step = 0; step < 200; ++step) {
        const size_t target = queued() + kThreads;
        while (queued() < target && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        clock_.Advance(std::chrono::milliseconds(1));
    }
    stop.store(true);
    for (auto& th : threads) th.join();
    size_t expected = 0;
    for (int c : counts) expected += static_cast<size_t>(c);
    ASSERT_FALSE(ReadFile(DayFile(2025, 3, 7)).empty());
    ASSERT_FALSE(ReadFile(DayFile(2025, 3, 8)).empty());

    const std::regex line(R"(log-(\d+):(\d+):(\d+): \[(\d\d):\d\d:\d\d\.\d\d\d\] (\d),(\d+))");
    std::set<std::pair<int, int>> seen;
    size_t total = 0;
    for (const int day : {7, 8}) {
        const std::string text = ReadFile(DayFile(2025, 3, day));
        size_t pos = 0;
        while (pos < text.size()) {
            ASSERT_EQ(text.compare(pos, 2, "\r\n"), 0);
            size_t end = text.find("\r\n", pos + 2);
            if (end == std::string::npos) end = text.size();
            const std::string one = text.substr(pos + 2, end - pos - 2);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(one, m, line)) << one;
            // The stamp comes first, then the file's date, then the line's time: the new day's
            // file may hold a stamp of 23 h but never a line time of 23 h; the old day's file
            // may hold a line time of 0 h.
            if (day == 8) {
                EXPECT_EQ(m[1].str(), "0") << one;
            }
            EXPECT_TRUE(seen.emplace(std::stoi(m[5]), std::stoi(m[6])).second) << one;
            ++total;
            pos = end;
        }
    }
    EXPECT_EQ(total, expected);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < counts[t]; ++i) ASSERT_TRUE(seen.count({t, i})) << t << "," << i;
}

TEST_F(LogFiles, SaveLogToDiskWritesTheLabelledLinesOrTheExceptionText) {
    StartConsole();
    auto inst = Debuger::Instance();
    Debuger::logList.emplace_back(Debuger::colorLog, "[09:05:07.042] a");
    Debuger::logList.emplace_back(Debuger::colorWrn, "[09:05:07.042] b");
    Debuger::logList.emplace_back(Debuger::colorErr, "[09:05:07.042] c");
    Debuger::logList.emplace_back(eng::Color{0.5f, 0.5f, 0.5f, 1.0f}, "grey");
    Debuger::logList.emplace_back(eng::Color{1.0f, 0.9215686f + 1e-6f, 0.01568627f, 1.0f}, "near yellow");
    inst->saveLogToDisk();
    const std::string path = dir_.Str() + "/log638769351070420000.txt";
    EXPECT_EQ(ReadFile(path),
              "dev.gatewayconsole.client\n2025-03-07 09:05:07\n\n"
              "log:>[09:05:07.042] a\nwarning:>[09:05:07.042] b\nerror:>[09:05:07.042] c\n"
              "log:>grey\nwarning:>near yellow\n");
    EXPECT_EQ(QueuedTexts().back(), "Log saved to>" + path);

    Debuger::exceptionStr = "IOException: one\nstack 1";
    WriteFile(path, "an older, longer content that must go");
    inst->saveLogToDisk();
    EXPECT_EQ(ReadFile(path), "IOException: one\nstack 1");

    // A folder in the way: reported as an error line, nothing thrown.
    clock_.Advance(std::chrono::milliseconds(1));
    const std::string blocked = dir_.Str() + "/log638769351070430000.txt";
    fs::create_directories(blocked);
    inst->saveLogToDisk();
    EXPECT_EQ(QueuedTexts().back().rfind("Log save failed>" + blocked, 0), 0u);
}

}  // namespace
