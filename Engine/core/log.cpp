// The engine log. Messages go to standard error, or in headless mode to one file per local day
// (SetOutputFolder), kept like the console's day files so that a probe that runs for months
// keeps a week of them. Every write holds one lock: the clock is read under it, so a file never
// holds a message written after a message of the next file, and the day's file is checked (stat
// against the open descriptor) before each message, so a file removed by hand is created again.
// A message is one write() to an O_APPEND descriptor: it is in the file when Write returns.
#include "Engine/core/log.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Engine/core/clock.hpp"
#include "Engine/runtime/executor.hpp"

namespace eng {

const char* LogTypeName(LogType type) noexcept {
    switch (type) {
        case LogType::Error: return "Error";
        case LogType::Assert: return "Assert";
        case LogType::Warning: return "Warning";
        case LogType::Log: return "Log";
        case LogType::Exception: return "Exception";
    }
    return "Log";
}

std::string ExceptionTypeName(const std::exception_ptr& error) {
    if (!error) return "none";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        int status = 0;
        const char* mangled = typeid(e).name();
        char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        std::string name = (status == 0 && demangled) ? demangled : mangled;
        std::free(demangled);
        return name;
    } catch (...) {
        return "unknown";
    }
}

std::string ExceptionMessage(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

namespace enginelog {
namespace {

// A message written on another thread, waiting for the main thread to raise its event.
struct Pending {
    LogType type;
    std::string message, stackTrace;
};

// How many messages of other threads may wait for the main thread; beyond that (a main thread
// that has stopped draining its queue) they are counted and reported as one warning.
constexpr std::size_t kMaxPending = 1000;

// Files of days this many days back or more are deleted, as the console's day files.
constexpr int64_t kKeepDays = 7;

// The day files of SetOutputFolder. Guarded by State::outputMutex.
struct DayFiles {
    std::string folder;  // without a closing slash; empty: standard error
    int fd = -1;         // the open day file
    int dateKey = -1;    // its day, year * 10000 + month * 100 + day
    std::string path;    // its path
    dev_t dev{};
    ino_t ino{};
    int clearedDateKey = -1;  // the day whose old files were last deleted
    std::string note;         // a warning that goes into the file before the next message
    bool failing = false;     // messages go to standard error, and why was said there
    std::string line;         // the message being written (its capacity kept)
};

struct State {
    std::mutex outputMutex;
    std::atomic<bool> enabled{true};
    DayFiles day;  // under outputMutex
    std::vector<LogHandler> handlers;  // main thread only
    std::atomic<int> handlerCount{0};  // handlers.size(), for other threads
    bool colour = isatty(STDERR_FILENO) && std::getenv("NO_COLOR") == nullptr;
    std::mutex pendingMutex;
    std::vector<Pending> pending;  // under pendingMutex, in the order written
    bool deliveryPosted = false;   // under pendingMutex: a delivery waits in the main-thread queue
    std::size_t droppedPending = 0;  // under pendingMutex
};

State& state() {
    static auto* s = new State();  // never destroyed: worker threads may log during exit
    return *s;
}

void hook(std::exception_ptr error, const char* where) { WriteException(error, where); }

struct HookInstaller {
    HookInstaller() { SetUnhandledErrorHook(&hook); }
} installer;

int dateKeyOf(const clock::CivilTime& t) { return t.year * 10000 + t.month * 100 + t.day; }

// The days since 1970 of the date a file's name (any extension) stands for, as the console's day
// files read theirs; false when the name without its extension is no YEAR-MONTH-DAY date.
bool daysOfFileName(const std::filesystem::path& file, int64_t& days) {
    int year = 0, month = 0, day = 0;
    if (!clock::DateOfDayFileStem(file.stem().string(), year, month, day)) return false;
    days = clock::DaysFromCivil(year, month, day);
    return true;
}

// Deletes the day files of `folder` that are kKeepDays or more days older than `now`; returns
// the first failure ("" when none). A missing folder holds none.
std::string deleteOldDayFiles(const std::string& folder, const clock::CivilTime& now) {
    namespace fs = std::filesystem;
    try {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return {};
        const int64_t today = clock::DaysFromCivil(now.year, now.month, now.day);
        std::vector<fs::path> old;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            int64_t days = 0;
            // A link is followed, as the console's day files do: a link to a file goes, its
            // target stays; a folder, a device or a name that is no date was not written here.
            if (!it->is_regular_file(ec) || !daysOfFileName(it->path(), days)) continue;
            if (today - days >= kKeepDays) old.push_back(it->path());
        }
        std::string failed;
        for (const auto& file : old)
            if (!fs::remove(file, ec) && ec && failed.empty()) failed = file.string() + ": " + ec.message();
        return failed.empty() ? failed : "Old engine log file not deleted>" + failed;
    } catch (...) {
        return "Old engine log files not cleared>" + ExceptionMessage(std::current_exception());
    }
}

void appendMessage(std::string& out, LogType type, std::string_view message, std::string_view stackTrace) {
    out += '[';
    out += LogTypeName(type);
    out += "] ";
    out += message;
    out += '\n';
    if (!stackTrace.empty()) {
        out += stackTrace;
        out += '\n';
    }
}

// Under outputMutex.
void writeStandardError(LogType type, std::string_view message, std::string_view stackTrace) {
    const bool colour = state().colour;
    const char* start = "";
    if (colour) {
        switch (type) {
            case LogType::Warning: start = "\x1b[33m"; break;
            case LogType::Log: start = ""; break;
            default: start = "\x1b[31m"; break;
        }
    }
    std::fprintf(stderr, "%s[%s] %.*s%s\n", start, LogTypeName(type), static_cast<int>(message.size()), message.data(),
                 (colour && *start) ? "\x1b[0m" : "");
    if (!stackTrace.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(stackTrace.size()), stackTrace.data());
    std::fflush(stderr);
}

void closeDayFile(DayFiles& d) {
    if (d.fd >= 0) ::close(d.fd);
    d.fd = -1;
    d.dateKey = -1;
}

// The open descriptor still is the file at its path (same device and inode).
bool stillAtPath(const DayFiles& d) {
    struct stat st{};
    return ::stat(d.path.c_str(), &st) == 0 && st.st_dev == d.dev && st.st_ino == d.ino;
}

// Opens the day file of `now` (and its folder when missing); returns the reason it failed.
std::string openDayFile(DayFiles& d, const clock::CivilTime& now) {
    closeDayFile(d);
    d.path = d.folder + "/" + clock::DayFileName(now.year, now.month, now.day);
    std::error_code ec;
    // A folder that cannot be made fails the open, which says why.
    std::filesystem::create_directories(d.folder, ec);
    const int fd = ::open(d.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return std::strerror(errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const std::string error = std::strerror(errno);
        ::close(fd);
        return error;
    }
    d.fd = fd;
    d.dateKey = dateKeyOf(now);
    d.dev = st.st_dev;
    d.ino = st.st_ino;
    return {};
}

// Writes all of `bytes`; when the file takes only part of them, cuts it back to where they began
// so that the next message starts a line of its own.
std::string writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        std::string error = n < 0 ? std::strerror(errno) : "nothing written";
        // O_APPEND leaves the offset just after the bytes that went in.
        const off_t end = done > 0 ? ::lseek(fd, 0, SEEK_CUR) : 0;
        if (done > 0 && (end < static_cast<off_t>(done) || ::ftruncate(fd, end - static_cast<off_t>(done)) != 0))
            error += std::string("; part of a message stays in the file: ") + std::strerror(errno);
        return error;
    }
    return {};
}

// Under outputMutex. Writes the message to the day's file; false when it could not (said once
// per run of failures on standard error, where the caller then writes it).
bool writeDayFile(DayFiles& d, LogType type, std::string_view message, std::string_view stackTrace) noexcept {
    std::string error;
    try {
        const clock::CivilTime now = clock::LocalNow();
        const int key = dateKeyOf(now);
        if (key != d.clearedDateKey) {
            d.clearedDateKey = key;
            if (auto fault = deleteOldDayFiles(d.folder, now); !fault.empty()) d.note = std::move(fault);
        }
        if (d.fd < 0 || key != d.dateKey || !stillAtPath(d)) error = openDayFile(d, now);
        if (error.empty()) {
            d.line.clear();
            if (!d.note.empty()) appendMessage(d.line, LogType::Warning, d.note, {});
            appendMessage(d.line, type, message, stackTrace);
            error = writeAll(d.fd, d.line);
            if (error.empty()) {
                d.note.clear();
                d.failing = false;
                return true;
            }
        }
    } catch (...) {
        error = ExceptionMessage(std::current_exception());
    }
    if (!d.failing) {
        d.failing = true;
        try {
            const std::string why = "Engine log file write failed>" + (d.path.empty() ? d.folder : d.path) + ": " + error +
                                    " (engine messages go to standard error until it works again)";
            writeStandardError(LogType::Warning, why, {});
        } catch (...) {
        }
    }
    return false;
}

void output(LogType type, std::string_view message, std::string_view stackTrace) {
    auto& s = state();
    if (!s.enabled.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(s.outputMutex);
    if (!s.day.folder.empty() && writeDayFile(s.day, type, message, stackTrace)) return;
    writeStandardError(type, message, stackTrace);
}

// Main thread: raises the event for one message.
void raise(LogType type, const std::string& message, const std::string& stackTrace) {
    // Snapshot: a handler may add or remove handlers.
    auto handlers = state().handlers;
    for (auto h : handlers) h(message, stackTrace, type);
}

// Main thread: raises the events of the messages other threads wrote, in their order.
void deliverPending() {
    auto& s = state();
    std::vector<Pending> batch;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(s.pendingMutex);
        batch.swap(s.pending);
        dropped = std::exchange(s.droppedPending, 0);
        s.deliveryPosted = false;
    }
    for (const auto& p : batch) raise(p.type, p.message, p.stackTrace);
    if (dropped > 0)
        Write(LogType::Warning, std::to_string(dropped) +
                                    " engine messages of other threads were not shown: the main thread did not take "
                                    "them in time (they are in the engine log)");
}

// Another thread: keeps the message for the main thread and asks it, once per batch, to deliver.
void queueForMainThread(LogType type, std::string_view message, std::string_view stackTrace) {
    auto& s = state();
    bool post = false;
    {
        std::lock_guard lock(s.pendingMutex);
        if (s.pending.size() >= kMaxPending) {
            ++s.droppedPending;
        } else {
            s.pending.push_back({type, std::string(message), std::string(stackTrace)});
        }
        post = !std::exchange(s.deliveryPosted, true);
    }
    if (post) MainQueue().Post(&deliverPending);
}

}  // namespace

void Write(LogType type, std::string_view message, std::string_view stackTrace) {
    output(type, message, stackTrace);
    if (IsMainThreadBound()) {
        if (!state().handlers.empty()) raise(type, std::string(message), std::string(stackTrace));
    } else if (state().handlerCount.load(std::memory_order_acquire) > 0) {
        queueForMainThread(type, message, stackTrace);
    }
}

void WriteEcho(LogType type, std::string_view message) {
    output(type, message, {});
    if (IsMainThreadBound() && !state().handlers.empty()) raise(type, std::string(message), std::string());
}

void WriteException(std::exception_ptr error, std::string_view where) {
    // The type, "Exception:" and the message, as the console's rule for exception reports reads
    // them ("std::runtime_error Exception: boom"); a type that names itself an exception keeps
    // the plain form.
    std::string type = ExceptionTypeName(error);
    std::string text = type + (type.find("Exception") == std::string::npos ? " Exception: " : ": ") + ExceptionMessage(error);
    Write(LogType::Exception, text, where.empty() ? std::string_view{} : where);
}

void AddHandler(LogHandler handler) {
    auto& s = state();
    s.handlers.push_back(handler);
    s.handlerCount.store(static_cast<int>(s.handlers.size()), std::memory_order_release);
}

void RemoveHandler(LogHandler handler) {
    auto& s = state();
    auto& hs = s.handlers;
    auto it = std::find(hs.rbegin(), hs.rend(), handler);
    if (it != hs.rend()) hs.erase(std::next(it).base());
    s.handlerCount.store(static_cast<int>(hs.size()), std::memory_order_release);
}

int HandlerCount(LogHandler handler) {
    auto& hs = state().handlers;
    return static_cast<int>(std::count(hs.begin(), hs.end(), handler));
}

void SetOutputEnabled(bool enabled) { state().enabled.store(enabled); }

void SetOutputFolder(const std::string& folder) {
    auto& s = state();
    std::lock_guard lock(s.outputMutex);
    DayFiles& d = s.day;
    closeDayFile(d);
    d.folder = folder;
    while (d.folder.size() > 1 && d.folder.back() == '/') d.folder.pop_back();
    d.path.clear();
    d.note.clear();
    d.failing = false;
    d.clearedDateKey = -1;
    if (d.folder.empty()) return;
    try {
        // At start-up, not at the first message: a quiet probe clears its old files too.
        const clock::CivilTime now = clock::LocalNow();
        d.clearedDateKey = dateKeyOf(now);
        d.note = deleteOldDayFiles(d.folder, now);
    } catch (...) {
    }
}

}  // namespace enginelog
}  // namespace eng
