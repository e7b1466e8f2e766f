// The console's configuration record: applied in one call at start, read by the panel, the ping
// and the triggers. The class-wide state it sets (the ping table and method, the unlock flag and
// stroke) stays where those parts keep it; the record is the one way in.
#include "Assets/script/Debuger.h"

namespace Base {
namespace {
Debuger::Config& configStorage() {
    // Never destroyed, like the console's other class-wide objects.
    static auto* const config = new Debuger::Config();
    return *config;
}
}  // namespace

const Debuger::Config& Debuger::CurrentConfig() { return configStorage(); }

void Debuger::Configure(Config config) {
    // Another host may keep its data elsewhere: the day files' folder is found again.
    if (config.host != configStorage().host) resetLogFiles();
    eng::host::Use(config.host);
    setPingCommandTable(config.pingCommands);
    setPingMethod(config.pingMethod);
    logToGUI.store(!config.unlockGestureRequired);
    unlockSequence = config.unlockSequence;
    if (auto inst = Instance(); eng::IsAlive(inst))
        inst->triggerArr = unlockSequence.empty() ? builtInUnlockSequence() : unlockSequence;
    configStorage() = std::move(config);
}

}  // namespace Base
