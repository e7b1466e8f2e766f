// The log core's API, its queue and flags, and the engine-log hook.
#include <fmt/format.h>

#include <algorithm>

#include "Assets/script/DebugerLog.h"
#include "Engine/core/clock.hpp"
#include "Engine/gui/gui_reports.hpp"
#include "Engine/host/services.hpp"

namespace Base {

namespace detail {
void appendLogDouble(std::string& out, double v) { out += fmt::format("{}", v); }
}  // namespace detail

namespace {
constexpr const char* kDoDebugKey = "Debuger_doDebug";
constexpr const char* kPopupExceptionKey = "Debuger_popupException";
}  // namespace

bool DebugerLog::Enabled() { return able.load(); }

void DebugerLog::Enabled(bool value) {
    able.store(value);
    const ConsoleHooks* console = consoleHooks.load(std::memory_order_acquire);
    if (!console) return;
    if (value) console->create();
    else console->destroy();
}

void DebugerLog::SetWorking() {
    openConsole();
    const ConsoleHooks* console = consoleHooks.load(std::memory_order_acquire);
    // The log core used without the console (a program that links the link and the log alone)
    // has no instance to wait for: logging goes on at once.
    if (!console || console->alive()) setShouldDebug(false);
}

bool DebugerLog::IsWorking() { return debugWorking.load(); }

void DebugerLog::openConsole() {
    if (const ConsoleHooks* console = consoleHooks.load(std::memory_order_acquire)) console->create();
}

void DebugerLog::getShouldDebug() {
    debugWorking.store(eng::host::Get().GetInt(kDoDebugKey, -1) > 0);
    PopupException.store(eng::host::Get().GetInt(kPopupExceptionKey, -1) > 0);
}

void DebugerLog::setShouldDebug(bool andException) {
    eng::host::Get().SetInt(kDoDebugKey, 1);
    logToConsole.store(true);
    debugWorking.store(true);
    if (andException) {
        PopupException.store(true);
        eng::host::Get().SetInt(kPopupExceptionKey, 1);
        eng::host::Get().SaveSettings();
        Wrn("Exception popup enabled");
    }
}

namespace {
// "[HH:mm:ss.fff] " of a local time.
using Stamp = char[15];
void writeStamp(Stamp& stamp, const eng::clock::CivilTime& now) {
    auto two = [&stamp](int at, int value) {
        stamp[at] = static_cast<char>('0' + value / 10);
        stamp[at + 1] = static_cast<char>('0' + value % 10);
    };
    stamp[0] = '[';
    two(1, now.hour);
    stamp[3] = ':';
    two(4, now.minute);
    stamp[6] = ':';
    two(7, now.second);
    stamp[9] = '.';
    stamp[10] = static_cast<char>('0' + now.millisecond / 100);
    two(11, now.millisecond % 100);
    stamp[13] = ']';
    stamp[14] = ' ';
}

// Storage of a line that left the console queue on this thread, for the thread's next line.
thread_local std::string tSpareLine;
}  // namespace

namespace detail {
std::string takeLogLineBuffer() noexcept {
    std::string buffer = std::move(tSpareLine);
    buffer.clear();
    return buffer;
}
}  // namespace detail

std::string DebugerLog::addLogTime(const std::string& log) {
    // "[HH:mm:ss.fff] text"
    Stamp stamp;
    writeStamp(stamp, eng::clock::LocalNow());
    std::string stamped;
    stamped.reserve(sizeof stamp + log.size());
    stamped.append(stamp, sizeof stamp);
    stamped += log;
    return stamped;
}

namespace {
// Queues one line, keeping the queue at saveLogCout + 1 entries at most. `time`: when the line
// was stamped.
void queueLine(std::string stamped, const eng::Color& color, eng::clock::SystemTime time) {
    std::lock_guard lock(DebugerLog::toLogQueueLock);
    if (DebugerLog::toLogQueue.size() > static_cast<size_t>(std::max(0, DebugerLog::saveLogCout.load()))) {
        // Its storage serves this thread's next line.
        if (tSpareLine.capacity() < DebugerLog::toLogQueue.front().first.capacity())
            tSpareLine = std::move(DebugerLog::toLogQueue.front().first);
        DebugerLog::toLogQueue.pop_front();
    }
    if (auto listener = DebugerLog::lineListener.load(std::memory_order_acquire)) listener(stamped, color);
    // Under the queue's lock, so the monitor's timeline keeps the queue's order.
    if (auto listener = DebugerLog::timelineListener.load(std::memory_order_acquire)) listener(stamped, color, time);
    DebugerLog::toLogQueue.emplace_back(std::move(stamped), color);
}
}  // namespace

void DebugerLog::logLine(Level level, std::string text) {
    if (logToConsole.load()) {
        const eng::LogType type = level == Level::Log ? eng::LogType::Log
                                  : level == Level::Wrn ? eng::LogType::Warning
                                                        : eng::LogType::Error;
        eng::host::Get().WriteLogCopy(type, text);
    }
    // addLogTime(text), stamped in place: the joined text often has room for the stamp. One
    // clock reading serves the stamp, the file line and its day, and the monitor's timeline.
    const eng::clock::SystemTime utc = eng::clock::UtcNow();
    const eng::clock::CivilTime local = eng::clock::ToLocal(utc);
    Stamp stamp;
    writeStamp(stamp, local);
    text.insert(0, stamp, sizeof stamp);
    std::string stamped = std::move(text);
    const eng::Color& color = level == Level::Log ? colorLog : level == Level::Wrn ? colorWrn : colorErr;
    if (debugWorking.load()) {
        // Never destroyed: threads may log while the process exits.
        static const auto* const kTags = new std::string[3]{"log", "wrn", "err"};
        prepareLogFileLine(kTags[level == Level::Log ? 0 : level == Level::Wrn ? 1 : 2], stamped, local);
        queueLine(std::move(stamped), color, utc);
        appendLogFileLine();
    } else {
        queueLine(std::move(stamped), color, utc);
    }
}

void DebugerLog::reportLogFileFault(const std::string& text) {
    // Inside a log operation, so that the hook drops the engine's echo of the warning.
    LogOperation operation;
    eng::host::Get().WriteLogCopy(eng::LogType::Warning, text);
    queueLine(addLogTime(text), colorWrn, eng::clock::UtcNow());
}

void DebugerLog::OnSystemLog(const std::string& logString, const std::string& stackTrace, eng::LogType type) {
    // The engine's echo of a line that a log operation of this thread is writing. Only the main
    // thread raises the event, and the copies of lines logged on other threads are never raised
    // (WriteEcho), so an operation of another thread marks nothing that arrives here: testing
    // logLock, the count of every thread's operations, would drop engine messages that happen to
    // arrive while a worker logs.
    if (logOperationsOnThisThread != 0) return;
    if (isIgnoredLayoutNoise(logString, stackTrace)) return;
    const bool savedToConsole = logToConsole.exchange(false);
    switch (type) {
        case eng::LogType::Warning: Wrn(logString); break;
        case eng::LogType::Log: Log(logString); break;
        default:
            Err(logString);
            if (logString.find("Exception") != std::string::npos) {
                Err(stackTrace);
                if (PopupException.load()) {
                    if (!exceptionStr || exceptionStr->empty()) exceptionStr = logString + "\n" + stackTrace;
                    else exceptionStr = *exceptionStr + "\n" + logString + "\n" + stackTrace;
                }
            }
            break;
    }
    logToConsole.store(savedToConsole);
}

bool DebugerLog::isIgnoredLayoutNoise(const std::string& logString, const std::string& stackTrace) {
    if (logString.empty()) return false;
    if (logString.find(eng::gui::kClipStackReport) != std::string::npos ||
        logString.find(eng::gui::kLayoutStateReport) != std::string::npos)
        return true;
    if (logString.find("Getting control") != std::string::npos &&
        logString.find("position in a group") != std::string::npos &&
        logString.find("when doing repaint") != std::string::npos && !stackTrace.empty() &&
        (stackTrace.find("Base.Debuger.debugWindow") != std::string::npos ||
         stackTrace.find(std::string("Base.Debuger.") + eng::gui::kGuiPassCallbackName) != std::string::npos))
        return true;
    return false;
}

}  // namespace Base
