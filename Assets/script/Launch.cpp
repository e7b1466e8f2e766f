/*
 * Connects the console and the link monitor when the scene starts, and detaches the console's log
 * handler when the component is destroyed.
 */
#include "Assets/script/Launch.h"

#include "Assets/script/Debuger.h"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/log.hpp"

void Launch::Start() {
    TaskExt::Init();
    Monitor::LinkMonitor::SubscribeToLink();
    Base::Debuger::Enabled(true);
    // Removing before adding keeps a repeated Start from leaving the handler registered twice.
    eng::enginelog::RemoveHandler(&Base::Debuger::OnSystemLog);
    eng::enginelog::AddHandler(&Base::Debuger::OnSystemLog);
    Base::Debuger::SetWorking();
    Base::Debuger::Log("Debuger started");
}

void Launch::OnDestroy() { eng::enginelog::RemoveHandler(&Base::Debuger::OnSystemLog); }
