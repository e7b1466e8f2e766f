#pragma once
// The bootstrap component of the first scene: records the main thread, enables the console,
// subscribes the link monitor to the link's events, hooks the engine log and switches debug
// logging on. No state, nothing per frame.
#include "Engine/core/world.hpp"

class Launch : public eng::Behaviour {
public:
    void Start() override;
    void OnDestroy() override;
};
