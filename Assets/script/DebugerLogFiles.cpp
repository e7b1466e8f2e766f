// Daily log files of the console component.
//
// The day's file stays open between lines: one write() per line to an O_APPEND descriptor, so a
// line is in the file when its log call returns. The appender makes sure the descriptor still is
// the file at the day's path, before and again after each write: the log folder is watched with
// inotify, and when events came, once a second anyway, and always where inotify is unavailable,
// stat() compares the path's inode with the descriptor's. A removed or replaced file is created
// again at its path (a line that went into a file removed during its write is written again into
// the new one); a new day's path opens the new day's file.
//
// Seeing the watch's events costs no system call on the thread that writes most: the watch raises
// a signal (kFolderSignal) on one thread, its owner, and a signal for a thread is handled before
// that thread returns from the system call it is in. An event queued before the owner's write()
// returned has therefore raised gFolderSignalled by the time the owner looks at it, and a removal
// made on the owner's own thread has raised it before the removing call returned. Other threads
// read the watch's descriptor instead (before and after each batch of lines), and a thread that
// writes several batches in a row becomes the owner. Without the signal (its handler taken by
// other code, or the writing thread blocking it) every check reads the descriptor.
//
// The check after the write matters for what can happen while the bytes go in: a removal or
// rename of the file itself waits for the write (local file systems hold the file's lock for
// it), but its folder can be moved away meanwhile, and an event can land between the first check
// and the write.
//
// Threads that log at once share the work: each line is queued under fileLockObj; one thread at
// a time writes everything queued (in queue order, one check before and one after each write)
// while the others wait for their line to be written.
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

// ---- the folder signal (see the top of the file) ----

// Ignored by default, and raised only for sockets that ask for it (F_SETOWN on a socket), which
// nothing here does.
constexpr int kFolderSignal = SIGURG;

// Set by the handler on the owner thread; cleared by the writer before it reads the watch.
std::atomic<bool> gFolderSignalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");

void onFolderSignal(int) { gFolderSignalled.store(true, std::memory_order_relaxed); }

// True when kFolderSignal's handler is ours, installing it when the signal has no other handler.
// A handler that other code installed is left alone: the watch then raises no signal.
bool folderSignalIsOurs() {
    struct sigaction current{};
    if (::sigaction(kFolderSignal, nullptr, &current) != 0) return false;
    const bool plain = (current.sa_flags & SA_SIGINFO) == 0;
    if (plain && current.sa_handler == &onFolderSignal) return true;
    if (!plain || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) return false;
    struct sigaction ours{};
    ours.sa_handler = &onFolderSignal;
    ours.sa_flags = SA_RESTART;  // a slow system call that the signal interrupts goes on
    sigemptyset(&ours.sa_mask);
    return ::sigaction(kFolderSignal, &ours, nullptr) == 0;
}

// The kernel's id of the calling thread.
pid_t currentThreadId() {
    thread_local const pid_t id = static_cast<pid_t>(::syscall(SYS_gettid));
    return id;
}

// A number that no other thread of the process has had: a thread id can be reused by a later
// thread, which the watch's owner setting (tied to the first thread) does not reach.
uint64_t currentThreadToken() {
    static std::atomic<uint64_t> last{0};
    thread_local const uint64_t token = last.fetch_add(1, std::memory_order_relaxed) + 1;
    return token;
}

// The calling thread does not block kFolderSignal (a blocked signal would wait unhandled). The
// answer is kept per thread; `askAgain` asks the kernel again.
bool folderSignalReachesThisThread(bool askAgain) {
    thread_local int known = -1;  // -1 not asked, 0 blocked, 1 reaches
    if (known < 0 || askAgain) {
        sigset_t blocked;
        sigemptyset(&blocked);
        known = ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, kFolderSignal) == 0;
    }
    return known == 1;
}

// Monotonic milliseconds from the coarse clock: a few milliseconds behind, and much cheaper to
// read than the precise one, which is plenty for a once-a-second check.
int64_t coarseNowMs() {
    struct timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Appends lines to day files, keeping the current one open (see the top of the file).
class DayFileAppender {
public:
    // Appends `bytes` to the file at `path` and returns once they are written or the write failed
    // (failures are reported, never thrown). Any thread; fileLockObj must not be held.
    void Append(const std::string& path, std::string_view bytes) {
        if (pendingLines_.load(std::memory_order_seq_cst) == 0 && tryLead()) {
            // Nobody writes or waits: the caller writes its line from its own buffer, and takes
            // and ends its turn without the lock.
            std::string fault = writeTurn([&](auto&& write) { write(path, bytes); });
            if (pendingLines_.load(std::memory_order_seq_cst) > 0) {
                // Lines were queued meanwhile: the turn goes on with them.
                std::unique_lock lock(Debuger::fileLockObj);
                lead(lock, std::move(fault));
                return;
            }
            leading_.store(false, std::memory_order_seq_cst);
            // A thread that queued a line meanwhile sees the turn end while it spins; one that
            // went to sleep has raised sleepers_ first (both orders are seq_cst), so is woken.
            if (sleepers_.load(std::memory_order_seq_cst) > 0) {
                std::lock_guard lock(Debuger::fileLockObj);
                turnEnded_.notify_all();
            }
            // Outside the writer's turn: an engine-log handler may log again.
            if (!fault.empty()) Debuger::reportLogFileFault(fault);
            return;
        }
        std::unique_lock lock(Debuger::fileLockObj);
        pending_.add(path, bytes);
        pendingLines_.fetch_add(1, std::memory_order_seq_cst);
        const uint64_t mine = ++queued_;
        for (;;) {
            if (written_.load(std::memory_order_acquire) >= mine) return;
            if (tryLead()) {
                lead(lock);
                return;
            }
            // Another thread is writing: its batch takes a few microseconds, so spin before
            // sleeping (a sleeper costs the writer a wake-up).
            lock.unlock();
            const bool written = spinUntilWritten(mine);
            lock.lock();
            if (written || written_.load(std::memory_order_acquire) >= mine) return;
            if (!leading_.load(std::memory_order_seq_cst)) continue;
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            turnEnded_.wait(lock, [&] {
                return written_.load(std::memory_order_acquire) >= mine || !leading_.load(std::memory_order_seq_cst);
            });
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        }
    }

    // The watch signals the calling thread (see Debuger::logFolderWatchSignalsThisThread).
    bool SignalsThisThread() {
        std::lock_guard lock(Debuger::fileLockObj);
        return signalled_ && owner_ == currentThreadToken();
    }

    // Closes the open file and the watch. No Append may run at the same time.
    void Close() {
        std::lock_guard lock(Debuger::fileLockObj);
        closeFile();
        if (notifyFd_ >= 0) ::close(notifyFd_);
        notifyFd_ = kNotTried;
        watchDescriptor_ = -1;
        signalled_ = false;
        owner_ = 0;
        lastWriter_ = 0;
        writerBatches_ = 0;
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
    // stat() backstop for what the folder watch cannot see (an enclosing folder renamed), and
    // the interval at which the signal's handler and the owner's signal mask are looked at again.
    static constexpr int64_t kFullCheckPeriodMs = 1000;
    // A writer hands over after this many batches (a fraction of a millisecond), so that its own
    // call returns under load; handing over costs a wake-up, so not after every batch.
    static constexpr int kMaxBatchesPerTurn = 64;
    // Pause iterations (with a yield every 64) before a waiting thread sleeps: tens of
    // microseconds, several batches' time.
    static constexpr int kSpins = 4000;
    // A thread that writes this many batches in a row becomes the signal's owner (a system call
    // and a read of the watch); threads that take turns line by line keep reading the watch.
    static constexpr int kOwnAfterBatches = 2;
    // Times a line is written again when its file is removed or replaced during the write.
    static constexpr int kMaxRewrites = 3;

    // Takes the writer's turn when nobody has it. Any thread, with or without fileLockObj.
    bool tryLead() {
        bool expected = false;
        return leading_.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
    }

    // Called with fileLockObj held by the thread whose turn it is (tryLead); returns with the lock
    // released and the turn ended. Writes what was queued, batch by batch, then reports the
    // turn's first fault (`fault`: one met before in the same turn).
    void lead(std::unique_lock<eng::AdaptiveMutex>& lock, std::string fault = {}) {
        for (int batches = 0; !pending_.empty() && batches < kMaxBatchesPerTurn; ++batches) {
            std::swap(pending_, batch_);
            pendingLines_.store(0, std::memory_order_seq_cst);
            const uint64_t upTo = queued_;
            lock.unlock();
            std::string batchFault = writeTurn([this](auto&& write) {
                std::size_t start = 0;
                for (std::size_t i = 0; i < batch_.runCount; ++i) {
                    const auto& run = batch_.runs[i];
                    write(run.path, std::string_view(batch_.bytes.data() + start, run.end - start));
                    start = run.end;
                }
            });
            if (fault.empty()) fault = std::move(batchFault);
            batch_.clear();
            written_.store(upTo, std::memory_order_release);
            lock.lock();
            if (sleepers_.load(std::memory_order_seq_cst) > 0) turnEnded_.notify_all();
        }
        leading_.store(false, std::memory_order_seq_cst);
        // Queued lines left over wait for one of their threads to write them.
        if (sleepers_.load(std::memory_order_seq_cst) > 0) turnEnded_.notify_all();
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

    // Writer only. Checks that the open file is still at its path (every line to write was queued
    // before this check), then writes run by run: `runs` calls its argument with each path and
    // its bytes. Returns the fault to report.
    template <class Runs>
    std::string writeTurn(Runs&& runs) noexcept {
        std::string fault;
        try {
            const int64_t now = coarseNowMs();
            bool justOwned = false;
            const bool owner = takeTurnAsOwner(now, justOwned);
            // A new owner reads the watch once: what came before the switch is queued there.
            const bool changed = justOwned ? drainNotifications() : folderChanged(owner);
            runs([&](const std::string& path, std::string_view bytes) {
                const std::string error = writeRun(path, bytes, changed, owner, now);
                if (error.empty()) {
                    failing_ = false;
                } else if (!failing_) {
                    failing_ = true;
                    if (fault.empty()) fault = "Log file write failed>" + path + ": " + error;
                }
            });
        } catch (...) {
            if (!failing_) {
                failing_ = true;
                fault = "Log file write failed>" + eng::ExceptionMessage(std::current_exception());
            }
        }
        return fault;
    }

    // Writer only. Writes one run of lines for `path` (`now` as for takeTurnAsOwner); returns an
    // empty text when they are in the file at the path, else the reason.
    std::string writeRun(const std::string& path, std::string_view bytes, bool changed, bool owner, int64_t now) {
        if (fd_ < 0 || path != openPath_) {
            if (auto error = openFile(path); !error.empty()) return error;
        } else if (changed || now - lastFullCheckMs_ >= kFullCheckPeriodMs) {
            if (!stillAtPath(path)) {
                if (auto error = openFile(path); !error.empty()) return error;
            }
            lastFullCheckMs_ = coarseNowMs();
        }
        if (auto error = writeAll(bytes); !error.empty()) return error;
        // Removed or replaced while the bytes went in: they went with the old file, so they are
        // written again into a new one.
        for (int i = 0; i < kMaxRewrites && folderChanged(owner) && !stillAtPath(path); ++i) {
            if (auto error = openFile(path); !error.empty()) return error;
            if (auto error = writeAll(bytes); !error.empty()) return error;
        }
        return {};
    }

    std::string writeAll(std::string_view bytes) const {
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
        lastFullCheckMs_ = coarseNowMs();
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
        if (notifyFd_ == kNotTried) {
            notifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (notifyFd_ >= 0) armSignal();
        }
        if (notifyFd_ < 0) return;
        const int wd = ::inotify_add_watch(notifyFd_, folder.c_str(), kWatchMask);
        if (watchDescriptor_ >= 0 && wd != watchDescriptor_) ::inotify_rm_watch(notifyFd_, watchDescriptor_);
        watchDescriptor_ = wd;
    }

    // Makes the watch raise kFolderSignal (with no owner yet: none is sent until one is set).
    void armSignal() {
        if (!folderSignalIsOurs()) return;
        const int flags = ::fcntl(notifyFd_, F_GETFL);
        signalled_ = flags >= 0 && ::fcntl(notifyFd_, F_SETSIG, kFolderSignal) == 0 &&
                     ::fcntl(notifyFd_, F_SETFL, flags | O_ASYNC) == 0;
        if (!signalled_) disarmSignal();
    }

    void disarmSignal() {
        signalled_ = false;
        owner_ = 0;
        const int flags = ::fcntl(notifyFd_, F_GETFL);
        if (flags >= 0) ::fcntl(notifyFd_, F_SETFL, flags & ~O_ASYNC);
    }

    // Writer only. True when this turn's checks may trust gFolderSignalled: the calling thread
    // owns the signal, or has just become its owner (`justOwned`: events queued before the switch
    // raised the signal elsewhere or nowhere, so the watch must be read once). `now`: coarseNowMs()
    // at the turn's start.
    bool takeTurnAsOwner(int64_t now, bool& justOwned) {
        // No signal without a watch: the checks then stat the path (drainNotifications).
        if (!signalled_ || notifyFd_ < 0 || watchDescriptor_ < 0) return false;
        const uint64_t self = currentThreadToken();
        if (self == owner_) {
            // Once a second: the handler is still ours and this thread still takes the signal;
            // otherwise the checks read the watch from now on.
            if (now - lastSignalCheckMs_ < kFullCheckPeriodMs) return true;
            lastSignalCheckMs_ = now;
            if (!folderSignalIsOurs()) {
                disarmSignal();
                return false;
            }
            if (folderSignalReachesThisThread(true)) return true;
            owner_ = 0;
            return false;
        }
        writerBatches_ = self == lastWriter_ ? writerBatches_ + 1 : 1;
        lastWriter_ = self;
        if (writerBatches_ < kOwnAfterBatches) return false;
        // A thread that cannot take the signal asks again only after as many batches again.
        writerBatches_ = 0;
        if (!folderSignalReachesThisThread(false)) return false;
        f_owner_ex owner{F_OWNER_TID, currentThreadId()};
        if (::fcntl(notifyFd_, F_SETOWN_EX, &owner) != 0) {
            disarmSignal();
            return false;
        }
        owner_ = self;
        lastSignalCheckMs_ = now;
        justOwned = true;
        return true;
    }

    // Writer only. True when anything happened in the watched folder since the last check, or
    // nothing is watched (so nothing can be ruled out). The owner looks at the flag and reads
    // the watch only when it is raised; other threads read the watch.
    bool folderChanged(bool owner) {
        if (owner) {
            // The handler runs on this thread: only the compiler could reorder the two.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (!gFolderSignalled.load(std::memory_order_relaxed)) return false;
            gFolderSignalled.store(false, std::memory_order_relaxed);
            drainNotifications();
            return true;
        }
        return drainNotifications();
    }

    // Drains the watch: true when it held events, or nothing is watched (so nothing can be ruled
    // out). An event that comes after the drain stays queued for the next check.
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

    // Guarded by fileLockObj; the atomics are changed under it too, except leading_ (tryLead and
    // the end of a turn taken without the lock), and read without it.
    Batch pending_;
    uint64_t queued_ = 0;
    std::atomic<int> pendingLines_{0};  // lines in pending_
    std::atomic<int> sleepers_{0};      // threads waiting on turnEnded_
    // On a line of their own: waiting threads spin on them while others queue lines.
    alignas(64) std::atomic<uint64_t> written_{0};
    std::atomic<bool> leading_{false};
    alignas(64) char pad_ = 0;
    std::condition_variable_any turnEnded_;

    // Writer only (the thread whose turn it is).
    Batch batch_;
    int fd_ = -1;
    std::string openPath_;
    dev_t dev_{};
    ino_t ino_{};
    int64_t lastFullCheckMs_ = 0;
    int notifyFd_ = kNotTried;
    int watchDescriptor_ = -1;
    bool signalled_ = false;  // the watch raises kFolderSignal on owner_ (none while 0)
    uint64_t owner_ = 0;       // thread tokens (currentThreadToken)
    uint64_t lastWriter_ = 0;  // the thread that wrote the last batch, and how many in a row
    int writerBatches_ = 0;
    int64_t lastSignalCheckMs_ = 0;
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
        Debuger::reportLogFileFault("Log file write failed>" + eng::ExceptionMessage(std::current_exception()));
}
}  // namespace

void Debuger::Log2File(const std::string& logType, const std::string& log) {
    prepareLogFileLine(logType, log);
    appendLogFileLine();
}

void Debuger::prepareLogFileLine(const std::string& logType, const std::string& log) {
    // One clock reading for the file's date and the line's time, so the two always agree.
    prepareLogFileLine(logType, log, eng::clock::LocalNow());
}

void Debuger::prepareLogFileLine(const std::string& logType, const std::string& log, const eng::clock::CivilTime& now) {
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

void Debuger::appendLogFileLine() {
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

bool Debuger::logFolderWatchSignalsThisThread() { return appender().SignalsThisThread(); }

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
