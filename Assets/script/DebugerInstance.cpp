// The console component's instance life cycle, and the hooks through which the layers below it
// (the log core, the monitor's statistics) reach the instance without naming it.
#include <cfloat>

#include "Assets/script/Debuger.h"
#include "Assets/script/Monitor/ConsoleFigures.h"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/frame_time.hpp"
#include "Engine/gui/gui.hpp"
#include "Engine/host/services.hpp"

namespace Base {

namespace {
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

void destroyInstance() {
    if (auto inst = Debuger::Instance(); eng::IsAlive(inst)) eng::World::Get().Destroy(inst->GetEntity());
}

bool readConsoleFigures(Monitor::ConsoleFigures& out) {
    auto inst = Debuger::Instance();
    if (!inst) return false;
    {
        std::lock_guard lock(inst->pingStatsLock);
        out.pingSent = inst->pingSent;
        out.pingCompleted = inst->pingCompleted;
        out.pingReceived = inst->pingReceived;
        out.pingStatus = inst->pingStatus;
        out.pingTotalMs = inst->pingTotalMs;
        out.pingMaxMs = inst->pingMaxMs;
        out.pingTimedCount = inst->pingTimedCount;
        out.pingTotalUs = inst->pingTotalUs;
        out.pingMaxUs = inst->pingMaxUs;
    }
    out.connectStatus = inst->connectStatus;
    out.pingMethod = Debuger::currentPingMethod();
    return true;
}

constexpr DebugerLog::ConsoleHooks kConsoleHooks{&Debuger::createInstance, &Debuger::instanceAlive, &destroyInstance};
}  // namespace

bool Debuger::InstallHooks() {
    consoleHooks.store(&kConsoleHooks, std::memory_order_release);
    Monitor::consoleFiguresSource.store(&readConsoleFigures, std::memory_order_release);
    // The console's lines are in the monitor's timeline whether or not the program names the monitor.
    Monitor::LinkMonitor::RecordLogLines();
    return true;
}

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
    if (!eng::host::Get().IsPlaying()) {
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
    inst->windRect = DefaultWindowRect();
    inst->placedAtUiScale = eng::gui::CurrentUiScale();
    inst->triggerArr = builtInUnlockSequence();
    logToConsole.store(false);
    clearOldLogFiles();
}

std::vector<std::string> Debuger::builtInUnlockSequence() { return splitComma(kUnlockSequence); }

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
