#pragma once
// The link monitor's view: the status strip in the free band above the console window (the
// link's state in colour, the last heartbeat latency, the ping average, and the toggles and
// actions of the console's additions) and the draggable link monitor window with the
// statistics, the outages and the round-trip graph. Main thread.
#include "Engine/core/world.hpp"

namespace Monitor {

class MonitorPanel : public eng::Behaviour {
public:
    // Creates the panel's object and component once (start-up, main thread); monitorOpen opens
    // the monitor window at once.
    static void Install(bool monitorOpen);

    void OnGUI() override;

    bool monitorOpen = false;
};

}  // namespace Monitor
