// Daily log files of the console component.
//
// The day's file stays open between lines: one write() per line to an O_APPEND descriptor, so a
// line is in the file when its log call returns. Before writing, the appender makes sure the
// descriptor still is the file at the day's path: the log folder is watched with inotify (a
// delete or rename is queued by the time the call that made it returns), and when events came,
// once a second anyway, and always where inotify is unavailable, stat() compares the path's
// inode with the descriptor's. A removed or replaced file is created again at its path; a new
// day's path opens the new day's file.
//
// Threads that log at once share the work: each line is queued under fileLockObj; one thread at
// a time writes everything queued (in queue order, one check and one write per batch) while the
// others wait for their line to be written.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>

#include "Assets/script/Debuger.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/clock.hpp"
#include "Engine/core/log.hpp"

namespace Base {

namespace {
namespace fs = std::filesystem;

// Bumped when the log folder is forgotten (tests), so per-thread path caches recompute.
std::atomic<uint64_t> gFolderGeneration{1};
// The log folder was found or created in this generation.
std::atomic<bool> gFolderReady{false};

std::string dayFileName(int year, int month, int day) { return fmt::format("{}-{}-{}.log", year, month, day); }

// The folder part of a file path ("/a/logs/2025-3-7.log" -> "/a/logs").
std::string folderOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// The log folder of this generation, with its closing slash.
std::string logFolder() {
    std::lock_guard lock(Debuger::cacheLogPathLock);
    if (Debuger::cacheLogPath.empty()) Debuger::cacheLogPath = eng::app::PersistentDataPath() + "/logs/";
    return Debuger::cacheLogPath;
}

// The path of the day file of `now`. A reference to this thread's cache: valid until the next call
// on the same thread.
const std::string& dayFilePath(const eng::clock::CivilTime& now) {
    struct Cache {
        uint64_t generation = 0;
        int dateKey = -1;
        std::string folder;
        std::string path;
    };
    thread_local Cache cache;
    const uint64_t generation = gFolderGeneration.load(std::memory_order_acquire);
    if (cache.generation != generation) {
        cache.folder = logFolder();
        cache.generation = generation;
        cache.dateKey = -1;
    }
    if (!gFolderReady.load(std::memory_order_acquire)) {
        // A folder that cannot be made fails the open that follows, which reports it.
        try {
            Debuger::createString2Directory(cache.folder, false);
            gFolderReady.store(true, std::memory_order_release);
        } catch (const fs::filesystem_error&) {
        }
    }
    const int dateKey = now.year * 10000 + now.month * 100 + now.day;
    if (dateKey != cache.dateKey) {
        cache.path = cache.folder + dayFileName(now.year, now.month, now.day);
        cache.dateKey = dateKey;
    }
    return cache.path;
}

// A three-part name's part as a 32-bit number; anything that is not one reads as 0.
int readNamePart(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// The date that a file name ("2025-3-7.log", any extension) stands for; false when its name
// without the extension does not split at "-" into three parts that form a calendar date.
bool dateOfFileName(const fs::path& file, int& year, int& month, int& day) {
    const std::string stem = file.stem().string();
    const auto first = stem.find('-');
    if (first == std::string::npos) return false;
    const auto second = stem.find('-', first + 1);
    if (second == std::string::npos || stem.find('-', second + 1) != std::string::npos) return false;
    const std::string_view view(stem);
    year = readNamePart(view.substr(0, first));
    month = readNamePart(view.substr(first + 1, second - first - 1));
    day = readNamePart(view.substr(second + 1));
    return eng::clock::IsValidDate(year, month, day);
}

// Appends lines to day files, keeping the current one open (see the top of the file).
class DayFileAppender {
public:
    // Appends `bytes` to the file at `path` and returns once they are written or the write failed
    // (failures are reported, never thrown). Any thread; fileLockObj must not be held.
    void Append(const std::string& path, std::string_view bytes) {
        std::unique_lock lock(Debuger::fileLockObj);
        pending_.add(path, bytes);
        const uint64_t mine = ++queued_;
        for (;;) {
            if (written_.load() >= mine) return;
            if (!leading_.load()) {
                lead(lock);
                return;
            }
            // Another thread is writing: its batch takes a few microseconds, so spin before
            // sleeping (a sleeper costs the writer a wake-up).
            lock.unlock();
            const bool written = spinUntilWritten(mine);
            lock.lock();
            if (written || written_.load() >= mine) return;
            if (!leading_.load()) continue;
            ++sleepers_;
            turnEnded_.wait(lock, [&] { return written_.load() >= mine || !leading_.load(); });
            --sleepers_;
        }
    }

    // Closes the open file and the watch. No Append may run at the same time.
    void Close() {
        std::lock_guard lock(Debuger::fileLockObj);
        closeFile();
        if (notifyFd_ >= 0) ::close(notifyFd_);
        notifyFd_ = kNotTried;
        watchDescriptor_ = -1;
        failing_ = false;
    }

private:
    struct Batch {
        struct Run {
            std::size_t end = 0;  // one past the run's last byte in `bytes`
            std::string path;
        };
        std::string bytes;
        std::vector<Run> runs;  // kept at their capacity: only the first runCount are in use
        std::size_t runCount = 0;

        void add(const std::string& path, std::string_view line) {
            if (runCount == 0 || runs[runCount - 1].path != path) {
                if (runCount == runs.size()) runs.emplace_back();
                runs[runCount].path.assign(path);
                ++runCount;
            }
            bytes.append(line);
            runs[runCount - 1].end = bytes.size();
        }
        bool empty() const { return runCount == 0; }
        void clear() {
            bytes.clear();
            runCount = 0;
        }
    };

    static constexpr int kNotTried = -2;
    static constexpr uint32_t kWatchMask =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    // stat() backstop for what the folder watch cannot see (an enclosing folder renamed).
    static constexpr auto kFullCheckPeriod = std::chrono::seconds(1);
    // A writer hands over after this many batches (a fraction of a millisecond), so that its own
    // call returns under load; handing over costs a wake-up, so not after every batch.
    static constexpr int kMaxBatchesPerTurn = 64;
    // Pause iterations (with a yield every 64) before a waiting thread sleeps: tens of
    // microseconds, several batches' time.
    static constexpr int kSpins = 4000;

    // Called with fileLockObj held and no writer; returns with it released. Writes the queued
    // lines batch by batch, the caller's first.
    void lead(std::unique_lock<std::mutex>& lock) {
        leading_.store(true);
        std::string fault;
        int batches = 0;
        do {
            std::swap(pending_, batch_);
            const uint64_t upTo = queued_;
            lock.unlock();
            std::string batchFault = writeBatch(batch_);
            if (fault.empty()) fault = std::move(batchFault);
            batch_.clear();
            written_.store(upTo);
            lock.lock();
            if (sleepers_ > 0) turnEnded_.notify_all();
        } while (!pending_.empty() && ++batches < kMaxBatchesPerTurn);
        leading_.store(false);
        // Queued lines left over wait for one of their threads to write them.
        if (sleepers_ > 0) turnEnded_.notify_all();
        lock.unlock();
        // Reported outside the writer's turn: an engine-log handler may log again.
        if (!fault.empty()) Debuger::reportLogFileFault(fault);
    }

    // True once the line numbered `mine` is written; false when the writer gave up its turn or
    // the spin ran out.
    bool spinUntilWritten(uint64_t mine) const {
        for (int i = 0; i < kSpins; ++i) {
            if (written_.load(std::memory_order_acquire) >= mine) return true;
            if (!leading_.load(std::memory_order_acquire)) return false;
            if ((i & 63) == 63) std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
            else __builtin_ia32_pause();
#endif
        }
        return false;
    }

    // Writer only. Checks once that the open file is still at its path (every line of the batch
    // was queued before this check), then writes run by run. Returns the fault to report.
    std::string writeBatch(const Batch& batch) noexcept {
        std::string fault;
        try {
            const bool changed = drainNotifications();
            std::size_t start = 0;
            for (std::size_t i = 0; i < batch.runCount; ++i) {
                const auto& run = batch.runs[i];
                const std::string_view bytes(batch.bytes.data() + start, run.end - start);
                start = run.end;
                const std::string error = writeLine(run.path, bytes, changed);
                if (error.empty()) {
                    failing_ = false;
                } else if (!failing_) {
                    failing_ = true;
                    if (fault.empty()) fault = "Log file write failed>" + run.path + ": " + error;
                }
            }
        } catch (...) {
            if (!failing_) {
                failing_ = true;
                fault = "Log file write failed>" + eng::ExceptionMessage(std::current_exception());
            }
        }
        return fault;
    }

    // Writer only. Returns an empty text when the bytes were written, else the reason.
    std::string writeLine(const std::string& path, std::string_view bytes, bool changed) {
        if (fd_ < 0 || path != openPath_) {
            if (auto error = openFile(path); !error.empty()) return error;
        } else if (changed || std::chrono::steady_clock::now() - lastFullCheck_ >= kFullCheckPeriod) {
            if (!stillAtPath(path)) {
                if (auto error = openFile(path); !error.empty()) return error;
            }
            lastFullCheck_ = std::chrono::steady_clock::now();
        }
        const char* data = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::strerror(errno);
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        return {};
    }

    // The open descriptor still is the file at path (same device and inode).
    bool stillAtPath(const std::string& path) const {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    }

    std::string openFile(const std::string& path) {
        closeFile();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0 && errno == ENOENT) {
            // The log folder went away: make it again, as the first line of a run would.
            try {
                Debuger::createString2Directory(path, true);
            } catch (const fs::filesystem_error& e) {
                return e.code().message();
            }
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        }
        if (fd < 0) return std::strerror(errno);
        struct stat st{};
        if (::fstat(fd, &st) != 0) {
            const std::string error = std::strerror(errno);
            ::close(fd);
            return error;
        }
        fd_ = fd;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        openPath_ = path;
        lastFullCheck_ = std::chrono::steady_clock::now();
        watchFolder(folderOf(path));
        return {};
    }

    void closeFile() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        openPath_.clear();
    }

    // Watches the folder of the open file. Events that the open itself caused stay queued and
    // cost one stat() with the next line; draining them here could swallow a delete that came
    // just after the open.
    void watchFolder(const std::string& folder) {
        if (notifyFd_ == kNotTried) notifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notifyFd_ < 0) return;
        const int wd = ::inotify_add_watch(notifyFd_, folder.c_str(), kWatchMask);
        if (watchDescriptor_ >= 0 && wd != watchDescriptor_) ::inotify_rm_watch(notifyFd_, watchDescriptor_);
        watchDescriptor_ = wd;
    }

    // True when anything happened in the watched folder since the last call, or nothing is
    // watched (so nothing can be ruled out). Drains what it finds: an event that comes after
    // the drain stays queued for the next batch.
    bool drainNotifications() {
        if (notifyFd_ < 0 || watchDescriptor_ < 0) return true;
        alignas(inotify_event) char buffer[4096];
        bool any = false;
        for (;;) {
            const ssize_t n = ::read(notifyFd_, buffer, sizeof buffer);
            if (n > 0) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) any = true;
            return any;
        }
    }

    // Guarded by fileLockObj; the atomics are also read by spinning threads without it.
    Batch pending_;
    uint64_t queued_ = 0;
    int sleepers_ = 0;
    // On a line of their own: waiting threads spin on them while others queue lines.
    alignas(64) std::atomic<uint64_t> written_{0};
    std::atomic<bool> leading_{false};
    alignas(64) char pad_ = 0;
    std::condition_variable turnEnded_;

    // Writer only (the thread whose turn it is).
    Batch batch_;
    int fd_ = -1;
    std::string openPath_;
    dev_t dev_{};
    ino_t ino_{};
    std::chrono::steady_clock::time_point lastFullCheck_{};
    int notifyFd_ = kNotTried;
    int watchDescriptor_ = -1;
    bool failing_ = false;  // the last write failed and was reported
};

DayFileAppender& appender() {
    static auto* a = new DayFileAppender();  // never destroyed: threads may log during exit
    return *a;
}

}  // namespace

std::string Debuger::getLogFilePath() { return dayFilePath(eng::clock::LocalNow()); }

void Debuger::createString2Directory(const std::string& path, bool isFile) {
    fs::path p(path);
    if (isFile) p = p.parent_path();
    if (p.empty() || fs::is_directory(p)) return;
    const fs::path parent = p.parent_path();
    // A folder with a closing slash has itself without the slash as its parent.
    if (parent != p) createString2Directory(p.string(), true);
    fs::create_directory(p);
}

void Debuger::Log2File(const std::string& logType, const std::string& log) {
    try {
        // One clock reading for the file's date and the line's time, so the two always agree.
        const eng::clock::CivilTime now = eng::clock::LocalNow();
        const std::string& path = dayFilePath(now);
        // "\r\n{tag}-{H}:{m}:{s}: {stamped}", numbers without leading zeros.
        thread_local std::string line;
        line.assign("\r\n");
        line += logType;
        line += '-';
        line += fmt::format_int(now.hour).c_str();
        line += ':';
        line += fmt::format_int(now.minute).c_str();
        line += ':';
        line += fmt::format_int(now.second).c_str();
        line += ": ";
        line += log;
        appender().Append(path, line);
    } catch (...) {
        // Out of memory: the line stays in the queue only.
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true))
            reportLogFileFault("Log file write failed>" + eng::ExceptionMessage(std::current_exception()));
    }
}

void Debuger::clearOldLogFiles() {
    try {
        std::string folder = folderOf(getLogFilePath());
        createString2Directory(folder, false);
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) return;
        const eng::clock::CivilTime now = eng::clock::LocalNow();
        const int64_t today = eng::clock::DaysFromCivil(now.year, now.month, now.day);
        std::vector<fs::path> old;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file(ec)) continue;
            int year = 0, month = 0, day = 0;
            // A name that is no calendar date was not written here: leave it alone.
            if (!dateOfFileName(entry.path(), year, month, day)) continue;
            // Now minus that date at 00:00 is 7 days or more exactly when the dates are 7 apart.
            if (today - eng::clock::DaysFromCivil(year, month, day) >= 7) old.push_back(entry.path());
        }
        std::string failed;
        for (const auto& file : old) {
            if (!fs::remove(file, ec) && ec && failed.empty()) failed = file.string() + ": " + ec.message();
        }
        if (!failed.empty()) reportLogFileFault("Old log file not deleted>" + failed);
    } catch (...) {
        reportLogFileFault("Old log files not cleared>" + eng::ExceptionMessage(std::current_exception()));
    }
}

void Debuger::saveLogToDisk() {
    const eng::clock::CivilTime now = eng::clock::LocalNow();
    std::string text;
    if (!exceptionStr || exceptionStr->empty()) {
        text = fmt::format("{}\n{}-{:02}-{:02} {:02}:{:02}:{:02}\n\n", eng::app::BundleIdentifier(), now.year, now.month,
                           now.day, now.hour, now.minute, now.second);
        for (const auto& info : logList) {
            const char* label = colorsEqual(info.color, colorErr)   ? "error:"
                                : colorsEqual(info.color, colorWrn) ? "warning:"
                                                                    : "log:";
            text += label;
            text += ">";
            text += info.msg;
            text += "\n";
        }
    } else {
        text = *exceptionStr;
    }
    const std::string path = eng::app::PersistentDataPath() + "/log" + std::to_string(eng::clock::TicksOf(now)) + ".txt";
    // Replaces any file of that name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    std::string error;
    if (fd < 0) {
        error = std::strerror(errno);
    } else {
        const char* data = text.data();
        std::size_t left = text.size();
        while (left > 0 && error.empty()) {
            const ssize_t n = ::write(fd, data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = std::strerror(errno);
                break;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
    }
    if (!error.empty()) {
        Err("Log save failed>" + path + ": " + error);
        return;
    }
    Log("Log saved to>" + path);
}

bool Debuger::colorsEqual(const eng::Color& a, const eng::Color& b) {
    const float dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b, da = a.a - b.a;
    return dr * dr + dg * dg + db * db + da * da < 1e-10f;
}

void Debuger::resetLogFiles() {
    appender().Close();
    {
        std::lock_guard lock(cacheLogPathLock);
        cacheLogPath.clear();
    }
    gFolderReady.store(false);
    gFolderGeneration.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace Base
