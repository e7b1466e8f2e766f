/*
 * Makes the start-up calls in order and, on destruction, takes the engine log hook off again.
 */
#include "Assets/script/Launch.h"

#include "Assets/script/Debuger.h"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/log.hpp"
#include "Engine/host/services.hpp"

void Launch::Start() {
    TaskExt::Init();
    Monitor::LinkMonitor::SubscribeToLink();
    Base::Debuger::Enabled(true);
    // Removed before it is added, so a second Start does not hook the handler twice.
    eng::host::Get().RemoveLogHandler(&Base::Debuger::OnSystemLog);
    eng::host::Get().AddLogHandler(&Base::Debuger::OnSystemLog);
    Base::Debuger::SetWorking();
    Base::Debuger::Log("Debuger started");
}

void Launch::OnDestroy() { eng::host::Get().RemoveLogHandler(&Base::Debuger::OnSystemLog); }
