// Daily log files of the log core.
//
// The day's file stays open between lines: one write() per batch of lines to an O_APPEND
// descriptor, so a line is in the file when its log call returns. Before each write (and again
// after a long one) the appender makes sure that the descriptor still is the file at the day's path. An
// inotify descriptor watches the log folder (entries created, removed or renamed in it) and every
// folder above it (moved or deleted), and is read without blocking; when it held events, stat()
// compares the path's inode with the descriptor's. Where no watch can be set up, that comparison
// is made every time instead. A removed or replaced file, or one whose folder or a folder above
// it moved, is created again at its path; a new day's path opens the new day's file.
//
// The check after a long write (64 KiB or more) is for a folder moved while the bytes went in: a
// removal or rename of the file itself waits for the write (local file systems hold the file's
// lock for it), a folder above it does not. The lines are then written again into the new file.
// A line's write is over in about the time between the check before it and the write call, a
// window that no check closes, so a short write is not checked again.
//
// A watch follows symbolic links to the folder they name: a link on the path that is pointed
// elsewhere, or a file system mounted over a folder of it, is not seen.
//
// Threads that log at once share the work. A thread that finds fileLockObj free and nothing
// queued writes its line from its own buffer. Otherwise the line is queued (under a lock of its
// own, held for that alone) and its thread waits for fileLockObj, which the writer holds while it
// writes: the thread that gets it writes everything queued until then as one batch, with one
// write() per file, and a thread whose line an earlier holder wrote returns at once.
//
// A write that fails after part of a batch went in (a full disk) leaves no part of a line behind:
// the file is cut back to the end of the last whole line, so that the first line written after
// space returns begins a record of its own.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <vector>

#include "Assets/script/DebugerLog.h"
#include "Engine/core/clock.hpp"
#include "Engine/core/log.hpp"
#include "Engine/host/services.hpp"

namespace Base {

namespace {
namespace fs = std::filesystem;

// Bumped when the log folder is forgotten (tests), so per-thread path caches recompute.
std::atomic<uint64_t> gFolderGeneration{1};
// The log folder was found or created in this generation.
std::atomic<bool> gFolderReady{false};

// The folder part of a file path ("/a/logs/2025-3-7.log" -> "/a/logs").
std::string folderOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// The log folder of this generation, with its closing slash.
std::string logFolder() {
    std::lock_guard lock(DebugerLog::cacheLogPathLock);
    if (DebugerLog::cacheLogPath.empty()) DebugerLog::cacheLogPath = eng::host::Get().PersistentDataPath() + "/logs/";
    return DebugerLog::cacheLogPath;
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
            DebugerLog::createString2Directory(cache.folder, false);
            gFolderReady.store(true, std::memory_order_release);
        } catch (const fs::filesystem_error&) {
        }
    }
    const int dateKey = now.year * 10000 + now.month * 100 + now.day;
    if (dateKey != cache.dateKey) {
        cache.path = cache.folder + eng::clock::DayFileName(now.year, now.month, now.day);
        cache.dateKey = dateKey;
    }
    return cache.path;
}

// Writes `value` in decimal without leading zeros (at most 11 characters); returns the end.
char* writeUnpadded(char* out, int value) {
    if (value >= 0 && value < 100) {
        if (value >= 10) *out++ = static_cast<char>('0' + value / 10);
        *out++ = static_cast<char>('0' + value % 10);
        return out;
    }
    const fmt::format_int text(value);
    return std::copy(text.data(), text.data() + text.size(), out);
}

// Appends lines to day files, keeping the current one open (see the top of the file).
class DayFileAppender {
public:
    // Appends `bytes` (one whole line) to the file at `path` and returns once it is written or
    // the write failed (failures are reported, never thrown). Any thread; fileLockObj must not be
    // held.
    void Append(const std::string& path, std::string_view bytes) {
        std::unique_lock lock(DebugerLog::fileLockObj, std::try_to_lock);
        if (lock.owns_lock() && queued_.load(std::memory_order_relaxed) == taken_) {
            // Nobody writes and nothing waits: the line goes from the caller's buffer. A line
            // queued from now on waits for the lock and is written by its own thread.
            finish(lock, writeOne(path, bytes));
            return;
        }
        uint64_t mine = 0;
        {
            std::lock_guard queue(queueLock_);
            pending_.add(path, bytes);
            mine = queued_.load(std::memory_order_relaxed) + 1;
            queued_.store(mine, std::memory_order_relaxed);
        }
        if (!lock.owns_lock()) lock.lock();
        // The thread that held the lock before wrote everything queued until then.
        if (taken_ >= mine) return;
        {
            std::lock_guard queue(queueLock_);
            std::swap(pending_, batch_);
            taken_ = queued_.load(std::memory_order_relaxed);
        }
        std::string fault = writeBatch();
        batch_.clear();
        finish(lock, std::move(fault));
    }

    // Closes the open file and the watch; `watch` says whether the next file is watched (true) or
    // checked by comparing inodes each time. No Append may run at the same time.
    void Close(bool watch) {
        std::lock_guard lock(DebugerLog::fileLockObj);
        closeFile();
        unwatch();
        if (notifyFd_ >= 0) ::close(notifyFd_);
        notifyFd_ = kNotTried;
        useWatch_ = watch;
        failing_ = false;
    }

    bool UsesWatch() {
        std::lock_guard lock(DebugerLog::fileLockObj);
        return useWatch_;
    }

private:
    // Lines for one or more paths, in queue order: runs of consecutive lines for the same path.
    struct Batch {
        struct Run {
            std::size_t endLine = 0;  // one past the run's last line in lineEnds
            std::string path;
        };
        std::string bytes;
        std::vector<std::size_t> lineEnds;  // one past each line's last byte in `bytes`
        std::vector<Run> runs;  // kept at their capacity: only the first runCount are in use
        std::size_t runCount = 0;

        // Adds the line whole or, when memory runs out, not at all.
        void add(const std::string& path, std::string_view line) {
            const bool newRun = runCount == 0 || runs[runCount - 1].path != path;
            if (newRun) {
                if (runCount == runs.size()) runs.emplace_back();
                runs[runCount].path.assign(path);
            }
            lineEnds.reserve(lineEnds.size() + 1);
            bytes.append(line);
            lineEnds.push_back(bytes.size());
            if (newRun) ++runCount;
            runs[runCount - 1].endLine = lineEnds.size();
        }
        void clear() {
            bytes.clear();
            lineEnds.clear();
            runCount = 0;
        }
    };

    // The lines of one run: bytes [begin, end) of the batch, whose lines end at lineEnds.
    struct Lines {
        const char* data;  // the batch's bytes
        std::size_t begin, end;
        const std::size_t* lineEnds;  // the run's line ends, absolute in the batch
        std::size_t lineCount;
    };

    static constexpr int kNotTried = -2;
    // The log folder: its entries (the day file removed, replaced or renamed) and itself.
    static constexpr uint32_t kFolderMask =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    // Every folder above it: moved or deleted.
    static constexpr uint32_t kAncestorMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    // Times a run is written again when its file is removed or replaced during the write.
    static constexpr int kMaxRewrites = 3;
    // A run at least this long is checked again after its write (tens of microseconds of
    // copying into the page cache, against about one for a line).
    static constexpr std::size_t kRecheckAfterBytes = 64 * 1024;

    // Releases the writer's lock, then reports its fault (outside the lock: an engine-log handler
    // may log again).
    static void finish(std::unique_lock<std::mutex>& lock, std::string fault) {
        lock.unlock();
        if (!fault.empty()) DebugerLog::reportLogFileFault(fault);
    }

    // Writer only. Writes one line that was not queued; returns the fault to report.
    std::string writeOne(const std::string& path, std::string_view bytes) noexcept {
        std::string fault;
        const std::size_t end = bytes.size();
        writeReported(path, Lines{bytes.data(), 0, end, &end, 1}, fault);
        return fault;
    }

    // Writer only. Writes batch_ run by run; returns the fault to report.
    std::string writeBatch() noexcept {
        std::string fault;
        std::size_t line = 0;
        for (std::size_t i = 0; i < batch_.runCount; ++i) {
            const auto& run = batch_.runs[i];
            const std::size_t begin = line == 0 ? 0 : batch_.lineEnds[line - 1];
            writeReported(run.path,
                          Lines{batch_.bytes.data(), begin, batch_.lineEnds[run.endLine - 1],
                                batch_.lineEnds.data() + line, run.endLine - line},
                          fault);
            line = run.endLine;
        }
        return fault;
    }

    // Writer only. Writes one run; a failure becomes `fault` (when it holds none yet) unless the
    // file was already failing, which was reported then.
    void writeReported(const std::string& path, const Lines& lines, std::string& fault) noexcept {
        try {
            const std::string error = writeRun(path, lines);
            if (error.empty()) {
                failing_ = false;
            } else if (!failing_) {
                failing_ = true;
                if (fault.empty()) fault = "Log file write failed>" + path + ": " + error;
            }
        } catch (...) {
            if (!failing_) {
                failing_ = true;
                try {
                    if (fault.empty()) fault = "Log file write failed>" + eng::ExceptionMessage(std::current_exception());
                } catch (...) {
                }
            }
        }
    }

    // Writer only. Writes one run of lines for `path`; returns an empty text when they are in the
    // file at the path, else the reason.
    std::string writeRun(const std::string& path, const Lines& lines) {
        if (fd_ < 0 || path != openPath_) {
            if (auto error = openFile(path); !error.empty()) return error;
        } else if (folderChanged() && !stillAtPath(path)) {
            if (auto error = openFile(path); !error.empty()) return error;
        }
        if (auto error = writeLines(lines); !error.empty()) return error;
        // Moved away while the bytes went in: they went with the old file, so they are written
        // again into a new one. Asked only after a long write: a short one takes about as long
        // as the gap between the check before it and the write itself, which no check closes.
        if (lines.end - lines.begin < kRecheckAfterBytes) return {};
        for (int i = 0; i < kMaxRewrites && folderChanged() && !stillAtPath(path); ++i) {
            if (auto error = openFile(path); !error.empty()) return error;
            if (auto error = writeLines(lines); !error.empty()) return error;
        }
        return {};
    }

    // Writes the lines to the open file. When the file takes only part of them, it is cut back
    // to the end of the last whole line that went in.
    std::string writeLines(const Lines& lines) const {
        const std::size_t size = lines.end - lines.begin;
        std::size_t done = 0;
        std::string error;
        while (done < size) {
            const ssize_t n = ::write(fd_, lines.data + lines.begin + done, size - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            error = n < 0 ? std::strerror(errno) : "nothing written";
            break;
        }
        if (error.empty() || done == 0) return error;
        std::size_t whole = 0;  // bytes of the run's whole lines among those written
        for (std::size_t i = 0; i < lines.lineCount && lines.lineEnds[i] - lines.begin <= done; ++i)
            whole = lines.lineEnds[i] - lines.begin;
        if (whole == done) return error;
        // O_APPEND leaves the offset just after the bytes that went in.
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        const auto part = static_cast<off_t>(done - whole);
        if (end < part || ::ftruncate(fd_, end - part) != 0)
            error += std::string("; part of a line stays in the file: ") + std::strerror(errno);
        return error;
    }

    // The open descriptor still is the file at path (same device and inode).
    bool stillAtPath(const std::string& path) const {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    }

    // Opens (creating it and its folders when missing) the file at path, after watching its
    // folder and those above it, so that a move made once the file is open is seen.
    std::string openFile(const std::string& path) {
        closeFile();
        int fd = -1;
        for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
            try {
                DebugerLog::createString2Directory(path, true);
            } catch (const fs::filesystem_error& e) {
                return e.code().message();
            }
            watch(folderOf(path));
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
            // ENOENT: the folder went away again meanwhile; it is made once more.
            if (fd < 0 && errno != ENOENT) break;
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
        return {};
    }

    void closeFile() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        openPath_.clear();
    }

    // Watches `folder` for its entries and every folder above it for a move or deletion,
    // outermost first: a folder is watched before the path through it is looked up again. The
    // events that the watches and the open cause stay queued and cost one stat() with the next
    // line; draining them here could swallow a removal that came just after the open.
    void watch(const std::string& folder) {
        unwatch();
        if (!useWatch_) return;
        if (notifyFd_ == kNotTried) notifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notifyFd_ < 0) return;
        const fs::path full(folder);
        fs::path above;
        for (auto part = full.begin(); part != full.end(); ++part) {
            above /= *part;
            if (above == full) break;
            // The root cannot move; an empty part stands for a closing slash.
            if (above == above.root_path() || part->empty()) continue;
            if (!addWatch(above, kAncestorMask)) return unwatch();
        }
        if (!addWatch(full, kFolderMask)) return unwatch();
        watching_ = true;
    }

    bool addWatch(const fs::path& folder, uint32_t mask) {
        const int wd = ::inotify_add_watch(notifyFd_, folder.c_str(), mask);
        if (wd < 0) return false;
        watches_.push_back(wd);
        return true;
    }

    void unwatch() {
        for (const int wd : watches_) ::inotify_rm_watch(notifyFd_, wd);
        watches_.clear();
        watching_ = false;
    }

    // Writer only. True when the watch held events since the last look (it is drained), or
    // nothing is watched: then nothing can be ruled out and the caller compares inodes.
    bool folderChanged() {
        if (!watching_) return true;
        alignas(inotify_event) char buffer[4096];
        bool any = false;
        for (;;) {
            const ssize_t n = ::read(notifyFd_, buffer, sizeof buffer);
            if (n > 0) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return any || n == 0 || errno != EAGAIN;
        }
    }

    // Guarded by queueLock_, which is held only to queue a line or take the queue.
    std::mutex queueLock_;
    Batch pending_;
    // Lines queued so far: changed under queueLock_; read under fileLockObj alone to see whether
    // anything waits (a line queued just after that look waits for fileLockObj, so it is written
    // by the next holder).
    std::atomic<uint64_t> queued_{0};

    // Guarded by fileLockObj, which the writer holds while it writes.
    uint64_t taken_ = 0;  // queued lines taken to be written (the writer's batch included)
    bool useWatch_ = true;
    Batch batch_;
    int fd_ = -1;
    std::string openPath_;
    dev_t dev_{};
    ino_t ino_{};
    int notifyFd_ = kNotTried;
    std::vector<int> watches_;  // watch descriptors of the open file's folders
    bool watching_ = false;     // every folder of the open file is watched
    bool failing_ = false;      // the last write failed and was reported
};

DayFileAppender& appender() {
    static auto* a = new DayFileAppender();  // never destroyed: threads may log during exit
    return *a;
}

}  // namespace

std::string DebugerLog::getLogFilePath() { return dayFilePath(eng::clock::LocalNow()); }

void DebugerLog::createString2Directory(const std::string& path, bool isFile) {
    fs::path p(path);
    if (isFile) p = p.parent_path();
    if (p.empty() || fs::is_directory(p)) return;
    const fs::path parent = p.parent_path();
    // A folder with a closing slash has itself without the slash as its parent.
    if (parent != p) createString2Directory(p.string(), true);
    fs::create_directory(p);
}

namespace {
// The file line that the calling thread prepared last, waiting for its append.
struct PreparedLine {
    std::string bytes;                // its capacity is kept; only the first `size` are the line
    std::size_t size = 0;             // 0: nothing prepared (a line is never empty)
    const std::string* path = nullptr;  // the thread's cached day-file path (dayFilePath)
};
thread_local PreparedLine tPrepared;

// Out of memory while a line was prepared or appended: the line stays in the queue only.
void reportLineNotFiled() {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true))
        DebugerLog::reportLogFileFault("Log file write failed>" + eng::ExceptionMessage(std::current_exception()));
}
}  // namespace

void DebugerLog::Log2File(const std::string& logType, const std::string& log) {
    prepareLogFileLine(logType, log);
    appendLogFileLine();
}

void DebugerLog::prepareLogFileLine(const std::string& logType, const std::string& log) {
    // One clock reading for the file's date and the line's time, so the two always agree.
    prepareLogFileLine(logType, log, eng::clock::LocalNow());
}

void DebugerLog::prepareLogFileLine(const std::string& logType, const std::string& log, const eng::clock::CivilTime& now) {
    PreparedLine& line = tPrepared;
    line.size = 0;
    try {
        line.path = &dayFilePath(now);
        // "\r\n{tag}-{H}:{m}:{s}: {stamped}", numbers without leading zeros.
        const std::size_t most = 2 + logType.size() + 1 + 3 * 12 + 2 + log.size();
        if (line.bytes.size() < most) line.bytes.resize(most);
        char* const start = line.bytes.data();
        char* out = start;
        *out++ = '\r';
        *out++ = '\n';
        out = std::copy(logType.begin(), logType.end(), out);
        *out++ = '-';
        out = writeUnpadded(out, now.hour);
        *out++ = ':';
        out = writeUnpadded(out, now.minute);
        *out++ = ':';
        out = writeUnpadded(out, now.second);
        *out++ = ':';
        *out++ = ' ';
        out = std::copy(log.begin(), log.end(), out);
        line.size = static_cast<std::size_t>(out - start);
    } catch (...) {
        reportLineNotFiled();
    }
}

void DebugerLog::appendLogFileLine() {
    PreparedLine& line = tPrepared;
    if (line.size == 0) return;
    const std::size_t size = line.size;
    line.size = 0;
    try {
        appender().Append(*line.path, std::string_view(line.bytes.data(), size));
    } catch (...) {
        reportLineNotFiled();
    }
}

void DebugerLog::clearOldLogFiles() {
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
            if (!eng::clock::DateOfDayFileStem(entry.path().stem().string(), year, month, day)) continue;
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

bool DebugerLog::colorsEqual(const eng::Color& a, const eng::Color& b) {
    const float dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b, da = a.a - b.a;
    return dr * dr + dg * dg + db * db + da * da < 1e-10f;
}

void DebugerLog::useLogFolderWatch(bool watch) { appender().Close(watch); }

void DebugerLog::resetLogFiles() {
    appender().Close(appender().UsesWatch());
    {
        std::lock_guard lock(cacheLogPathLock);
        cacheLogPath.clear();
    }
    gFolderReady.store(false);
    gFolderGeneration.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace Base
