// Log API, instance life cycle and the engine-log hook of the console component.
#include <fmt/format.h>

#include <cfloat>

#include "Assets/script/Debuger.h"
#include "Engine/gui/gui.hpp"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/clock.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/settings.hpp"
#include "Engine/gui/gui_reports.hpp"

namespace Base {

namespace detail {
void appendLogDouble(std::string& out, double v) { out += fmt::format("{}", v); }
}  // namespace detail

namespace {
constexpr const char* kDoDebugKey = "Debuger_doDebug";
constexpr const char* kPopupExceptionKey = "Debuger_popupException";
// The unlock sequence: 23 quadrant numbers.
constexpr const char* kUnlockSequence = "2,4,4,2,2,4,2,4,4,2,4,2,2,4,4,2,2,4,2,4,4,2,4";

std::vector<std::string> splitComma(const std::string& text) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        auto pos = text.find(',', start);
        parts.push_back(text.substr(start, pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return parts;
}
}  // namespace

bool Debuger::Enabled() { return able.load(); }

void Debuger::Enabled(bool value) {
    able.store(value);
    if (value) {
        createInstance();
    } else if (auto inst = Instance(); eng::IsAlive(inst)) {
        eng::World::Get().Destroy(inst->GetEntity());
    }
}

void Debuger::SetWorking() {
    createInstance();
    if (instanceAlive()) setShouldDebug(false);
}

bool Debuger::IsWorking() { return debugWorking.load(); }

bool Debuger::instanceAlive() {
    std::lock_guard lock(instanceLock);
    return eng::IsAlive(instance);
}

std::shared_ptr<Debuger> Debuger::Instance() {
    std::lock_guard lock(instanceLock);
    return instance;
}

void Debuger::createInstance() {
    if (!able.load()) return;
    // Engine objects are made on the main thread only; a worker that finds no instance logs
    // without one (the queue and the files are class-wide). Only the main thread writes
    // `instance`, so it reads it here without instanceLock.
    if (!TaskExt::IsMainThread() && !eng::IsMainThreadBound()) return;
    if (eng::IsAlive(instance)) return;
    if (!eng::app::IsPlaying()) {
        logToConsole.store(true);
        return;
    }
    getShouldDebug();
    auto entity = eng::World::Get().CreateEntity("[DebugerInstance]");
    eng::World::Get().KeepAcrossLoads(entity);
    auto inst = entity->AddComponent<Debuger>();
    {
        std::lock_guard lock(instanceLock);
        instance = inst;
    }
    inst->screenRect = eng::Rect{0, 0, 10000, 28};
    const float w = static_cast<float>(eng::screen::Width());
    const float h = static_cast<float>(eng::screen::Height());
    inst->windRect = eng::Rect{10, 60, w * 0.99f, h * 0.94f};
    inst->placedAtUiScale = eng::gui::CurrentUiScale();
    inst->triggerArr = splitComma(kUnlockSequence);
    logToConsole.store(false);
    clearOldLogFiles();
}

void Debuger::getShouldDebug() {
    debugWorking.store(eng::settings::GetInt(kDoDebugKey, -1) > 0);
    PopupException.store(eng::settings::GetInt(kPopupExceptionKey, -1) > 0);
}

void Debuger::setShouldDebug(bool andException) {
    eng::settings::SetInt(kDoDebugKey, 1);
    logToConsole.store(true);
    debugWorking.store(true);
    if (andException) {
        PopupException.store(true);
        eng::settings::SetInt(kPopupExceptionKey, 1);
        eng::settings::Save();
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

std::string Debuger::addLogTime(const std::string& log) {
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
    std::lock_guard lock(Debuger::toLogQueueLock);
    if (Debuger::toLogQueue.size() > static_cast<size_t>(std::max(0, Debuger::saveLogCout.load()))) {
        // Its storage serves this thread's next line.
        if (tSpareLine.capacity() < Debuger::toLogQueue.front().first.capacity())
            tSpareLine = std::move(Debuger::toLogQueue.front().first);
        Debuger::toLogQueue.pop_front();
    }
    if (auto listener = Debuger::lineListener.load(std::memory_order_acquire)) listener(stamped, color);
    // Under the queue's lock, so the monitor's timeline keeps the queue's order.
    const Monitor::LogLevel level = &color == &Debuger::colorErr   ? Monitor::LogLevel::Error
                                    : &color == &Debuger::colorWrn ? Monitor::LogLevel::Warning
                                                                   : Monitor::LogLevel::Log;
    Monitor::LinkMonitor::Get().RecordLogLine(level, stamped, time);
    Debuger::toLogQueue.emplace_back(std::move(stamped), color);
}
}  // namespace

void Debuger::logLine(Level level, std::string text) {
    if (logToConsole.load()) {
        const eng::LogType type = level == Level::Log ? eng::LogType::Log
                                  : level == Level::Wrn ? eng::LogType::Warning
                                                        : eng::LogType::Error;
        eng::enginelog::WriteEcho(type, text);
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

void Debuger::reportLogFileFault(const std::string& text) {
    // Inside a log operation, so that the hook drops the engine's echo of the warning.
    LogOperation operation;
    eng::enginelog::WriteEcho(eng::LogType::Warning, text);
    queueLine(addLogTime(text), colorWrn, eng::clock::UtcNow());
}

void Debuger::OnSystemLog(const std::string& logString, const std::string& stackTrace, eng::LogType type) {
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

bool Debuger::isIgnoredLayoutNoise(const std::string& logString, const std::string& stackTrace) {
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

void Debuger::clearCurrentLogs() {
    {
        std::lock_guard lock(toLogQueueLock);
        toLogQueue.clear();
    }
    logList.clear();
    exceptionStr.reset();
    scrollPos.y = FLT_MAX;
}

void Debuger::OnDestroy() {
    stopAutoPing("Ping: stopped");
    stopEndpointProbes();
    if (able.load() && Instance().get() == this) able.store(false);
}

}  // namespace Base
