#pragma once
// Options of the scripted gateway that the connection tests ask for again and again. Tests that
// include this link gc_sim.
#include <cstdint>

#include "Tools/gateway-sim/gateway_sim.hpp"

namespace gc::test {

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
