// GUI pass of the console component (placeholder until the window lands: drains the queue).
#include "Assets/script/Debuger.h"

namespace Base {

Debuger::DebugInfo::DebugInfo(eng::Color color, std::string log) : msg(std::move(log)), color(color) {}

void Debuger::OnGUI() {
    std::lock_guard lock(toLogQueueLock);
    while (!toLogQueue.empty()) {
        logList.emplace_back(toLogQueue.front().second, toLogQueue.front().first);
        toLogQueue.pop_front();
    }
    if (logList.size() > static_cast<size_t>(saveLogCout.load())) logList.erase(logList.begin());
}

}  // namespace Base
