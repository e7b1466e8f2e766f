#pragma once
// The log core: the program's one logging facility below the console. It holds the log API, the
// class-wide queue of recent lines, the flags, the engine-log hook, the line listeners and the
// daily log files; the console component (Debuger.h) derives from it and draws what it queues.
// The members are implemented by role:
//   DebugerLog.cpp        log API, queue, flags, engine-log hook
//   DebugerLogFiles.cpp   daily log files
//
// The layers above reach it, never the other way: the console hands it its instance hooks
// (ConsoleHooks) and the link monitor its timeline listener, both at start-up.
#include <atomic>
#include <charconv>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Engine/core/clock.hpp"
#include "Engine/core/log.hpp"
#include "Engine/core/types.hpp"

namespace Base {

namespace detail {

// The text form of one logged value; an absent value (null pointer, empty optional) is "Null".
template <class T>
void appendLogValue(std::string& out, const T& value);

inline void appendLogValue(std::string& out, const std::string& v) { out += v; }
inline void appendLogValue(std::string& out, std::string_view v) { out += v; }
inline void appendLogValue(std::string& out, const char* v) { out += v ? v : "Null"; }
inline void appendLogValue(std::string& out, char* v) { out += v ? v : "Null"; }
inline void appendLogValue(std::string& out, std::nullptr_t) { out += "Null"; }
inline void appendLogValue(std::string& out, bool v) { out += v ? "True" : "False"; }
inline void appendLogValue(std::string& out, char v) { out += v; }
void appendLogDouble(std::string& out, double v);

template <class T>
void appendLogValue(std::string& out, const T& value) {
    if constexpr (std::is_floating_point_v<T>) {
        appendLogDouble(out, static_cast<double>(value));
    } else if constexpr (std::is_integral_v<T>) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, end);
    } else if constexpr (std::is_enum_v<T>) {
        out += std::to_string(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (requires { value.has_value(); *value; }) {
        if (value.has_value()) appendLogValue(out, *value);
        else out += "Null";
    } else if constexpr (std::is_pointer_v<T> || requires { value.get(); static_cast<bool>(value); }) {
        if (!value) out += "Null";
        else if constexpr (requires { value->ToString(); }) out += value->ToString();
        else appendLogValue(out, *value);
    } else if constexpr (requires { value.ToString(); }) {
        out += value.ToString();
    } else if constexpr (requires(std::ostream& os) { os << value; }) {
        std::ostringstream os;
        os << value;
        out += os.str();
    } else {
        static_assert(sizeof(T) == 0, "a logged value needs a text form: ToString(), operator<< or a number");
    }
}

// An empty text that may hold storage left by a line that fell out of the console queue on the
// calling thread (see queueLine), so that a log call need not allocate its line.
std::string takeLogLineBuffer() noexcept;

template <class... Args>
std::string joinLogValues(const Args&... args) {
    std::string out = takeLogLineBuffer();
    bool first = true;
    ((out += (first ? "" : ","), first = false, appendLogValue(out, args)), ...);
    return out;
}

}  // namespace detail
class DebugerLog {
public:
    // ---- public API (any thread unless noted) ----
    static bool Enabled();            // main thread for the setter
    // Sets the flag; true also makes the console instance, false destroys it (where a console
    // has handed over its hooks).
    static void Enabled(bool value);
    static void SetWorking();         // main thread
    static bool IsWorking();

    // Log and Wrn record nothing while the console is disabled or debug logging is off; Err
    // always queues its line. Values are joined with "," ("Null" for an absent one), stamped
    // "[HH:mm:ss.fff] text" in local time, queued in the level's colour and, while debug logging
    // is on, appended to the day's log file; the call returns once the line is in the file.
    // Never throws for a file that cannot be written: that is reported once as a warning line.
    template <class... Args>
    static void Log(const Args&... values) {
        if (!able.load() || !debugWorking.load()) return;
        openConsole();
        LogOperation operation;
        logLine(Level::Log, detail::joinLogValues(values...));
    }
    template <class... Args>
    static void Wrn(const Args&... values) {
        if (!able.load() || !debugWorking.load()) return;
        openConsole();
        LogOperation operation;
        logLine(Level::Wrn, detail::joinLogValues(values...));
    }
    template <class... Args>
    static void Err(const Args&... values) {
        std::string text = detail::joinLogValues(values...);
        openConsole();
        LogOperation operation;
        logLine(Level::Err, std::move(text));
    }

    // Handler of the engine's log-message event (main thread).
    static void OnSystemLog(const std::string& logString, const std::string& stackTrace, eng::LogType type);

    static inline std::atomic<int32_t> saveLogCout{500};

    // ---- class-wide state ----
    // The class-wide objects below are made once and never destroyed: threads of the runtime may
    // still log while the process exits, after static destructors have run.
    static inline std::atomic<bool> debugWorking{false};
    // Set (non-zero) while any log operation runs on any thread: it counts the operations, so one
    // thread's end does not clear it under another's.
    static inline std::atomic<int32_t> logLock{0};
    // The log operations running on the calling thread; the engine-log hook drops what arrives
    // while one runs on the main thread (the engine's echo of the line being written).
    static inline thread_local int32_t logOperationsOnThisThread = 0;
    static inline std::atomic<bool> logToGUI{true};
    static inline std::atomic<bool> logToConsole{false};
    static inline std::atomic<bool> able{false};
    static inline std::atomic<bool> PopupException{false};
    static inline std::optional<std::string>& exceptionStr = *new std::optional<std::string>();  // main thread
    static inline std::string& cacheLogPath = *new std::string();  // guarded by cacheLogPathLock
    static inline std::mutex& cacheLogPathLock = *new std::mutex();
    static inline std::mutex& fileLockObj = *new std::mutex();
    static inline std::mutex& toLogQueueLock = *new std::mutex();  // guards toLogQueue
    static inline std::deque<std::pair<std::string, eng::Color>>& toLogQueue =
        *new std::deque<std::pair<std::string, eng::Color>>();
    static inline const eng::Color colorLog{1.0f, 1.0f, 1.0f, 1.0f};
    static inline const eng::Color colorWrn{1.0f, 235.0f / 255.0f, 4.0f / 255.0f, 1.0f};
    static inline const eng::Color colorErr{1.0f, 0.0f, 0.0f, 1.0f};

    // Called for every line as it is queued, in queue order, with the stamped text and its
    // colour; any thread, under the queue's lock, so it must be quick and must not log. Set it
    // before other threads log (start-up); none by default.
    using LineListener = void (*)(const std::string& stamped, const eng::Color& color);
    static inline std::atomic<LineListener> lineListener{nullptr};
    // The same for the link monitor's timeline, after lineListener, with the time the line was
    // stamped. `color` is one of colorLog, colorWrn and colorErr themselves (compare addresses).
    // Set by the monitor at start-up (Monitor::LinkMonitor::RecordLogLines); none by default.
    using TimelineListener = void (*)(const std::string& stamped, const eng::Color& color, eng::clock::SystemTime time);
    static inline std::atomic<TimelineListener> timelineListener{nullptr};

    // The console instance as the log core reaches it: the console lies above this layer, so it
    // hands over these functions at start-up (Debuger::InstallHooks, before main()). Without
    // them a log call makes no instance, Enabled(false) destroys none and SetWorking finds none.
    // Each runs on the calling thread; create and destroy act on the main thread only.
    struct ConsoleHooks {
        void (*create)();   // makes the instance where it can (Debuger::createInstance)
        bool (*alive)();    // the instance exists and has not been destroyed
        void (*destroy)();  // destroys the instance, if any
    };
    static inline std::atomic<const ConsoleHooks*> consoleHooks{nullptr};

    // ---- log core (DebugerLog.cpp) ----
    static void getShouldDebug();
    static void setShouldDebug(bool andException);
    static std::string addLogTime(const std::string& log);
    static bool isIgnoredLayoutNoise(const std::string& logString, const std::string& stackTrace);

    // ---- log files (DebugerLogFiles.cpp) ----
    static std::string getLogFilePath();
    static void createString2Directory(const std::string& path, bool isFile);
    static void Log2File(const std::string& logType, const std::string& log);
    // Log2File in two steps, so that a log operation can move its stamped line into the queue in
    // between instead of copying it: prepareLogFileLine reads the clock and builds the file line
    // in a buffer of the calling thread; appendLogFileLine appends the line that the calling
    // thread prepared last (nothing when that failed). Nothing may log on the thread in between.
    static void prepareLogFileLine(const std::string& logType, const std::string& log);
    // As above with the caller's reading of the local time (the line's stamp and the file's day).
    static void prepareLogFileLine(const std::string& logType, const std::string& log, const eng::clock::CivilTime& now);
    static void appendLogFileLine();
    static void clearOldLogFiles();
    // Colours closer than 1e-10 in summed squared component differences.
    static bool colorsEqual(const eng::Color& a, const eng::Color& b);
    // Forgets the log folder and closes the open day file, so the next line uses the current data
    // folder (tests; a data-folder change). No log call may run at the same time.
    static void resetLogFiles();
    // Closes the open day file; from the next line on, the checks that the file is still at its
    // path read a watch of its folders (true, the default) or compare inodes every time (false:
    // what they do where no watch can be set up; tests). No log call may run at the same time.
    static void useLogFolderWatch(bool watch);
    // Reports a log-file failure once: a warning in the engine log and a yellow queued line, not
    // filed (any thread).
    static void reportLogFileFault(const std::string& text);

protected:
    enum class Level { Log, Wrn, Err };
    // Holds logLock set for the length of one log operation, failures included.
    struct LogOperation {
        LogOperation() noexcept {
            logLock.fetch_add(1);
            ++logOperationsOnThisThread;
        }
        ~LogOperation() {
            --logOperationsOnThisThread;
            logLock.fetch_sub(1);
        }
        LogOperation(const LogOperation&) = delete;
        LogOperation& operator=(const LogOperation&) = delete;
    };
    // Steps 5 to 10 of a log operation (the caller has done 1 to 4 in its level's order).
    static void logLine(Level level, std::string text);
    // ConsoleHooks::create, when a console handed its hooks over.
    static void openConsole();
};

}  // namespace Base
