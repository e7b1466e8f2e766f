#pragma once
// The scripted gateway as the connection tests use it: started at once, and the options they
// ask for again and again. Tests that include this link gc_sim.
#include <cstdint>
#include <utility>

#include "Tools/gateway-sim/gateway_sim.hpp"

namespace gc::test {

// A simulator listening on a free loopback port from construction on; stopped when it goes.
class RunningSim : public gcsim::GatewaySim {
public:
    explicit RunningSim(gcsim::SimOptions options = {}) : gcsim::GatewaySim(std::move(options)) { Start(); }
};

// Refuses the handshake with `kind` on the first `count` connections (-1: every one).
inline gcsim::SimOptions Refusing(uint8_t kind, int count = -1) {
    gcsim::SimOptions o;
    o.scenario = gcsim::Scenario::Refuse;
    o.refuseWith = kind;
    o.refuseCount = count;
    return o;
}

// Accepts, then runs scenario `s` `after` seconds after the ACK on the first `count` accepted
// connections (-1: every one).
inline gcsim::SimOptions AfterHandshake(gcsim::Scenario s, double after = 0.0, int count = -1) {
    gcsim::SimOptions o;
    o.scenario = s;
    o.afterSeconds = after;
    o.afterCount = count;
    return o;
}

}  // namespace gc::test
