#pragma once
// The simulator's link impairment: the figures every open connection reads for each frame
// (delay, jitter, dropped heartbeat echoes, stalls), and the clock and random numbers they use.
// The scheduling itself is the connection's (impairment.cpp).
#include <chrono>
#include <cstdint>
#include <random>

#include "Tools/gateway-sim/gateway_sim.hpp"

namespace gcsim::detail {

using SteadyClock = std::chrono::steady_clock;

inline SteadyClock::duration Seconds(double s) {
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
}

inline SteadyClock::duration Millis(double ms) {
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double, std::milli>(ms));
}

// The impairment part of the options: what every open connection reads for each frame.
struct LinkImpairment {
    double delayMs = 0.0;
    double jitterMs = 0.0;
    double dropEchoPercent = 0.0;
    double stallSeconds = 0.0;
    double stallEverySeconds = 0.0;

    bool Stalls() const { return stallSeconds > 0.0 && stallEverySeconds > stallSeconds; }
};

inline LinkImpairment ImpairmentOf(const SimOptions& o) {
    return {o.delayMs, o.jitterMs, o.dropEchoPercent, o.stallSeconds, o.stallEverySeconds};
}

inline std::uint64_t SplitMix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Uniform in [0, 1) from the top 53 bits: the same numbers from every standard library, which
// std::uniform_real_distribution does not promise.
inline double Uniform01(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; }

inline std::uint64_t RandomSeed() {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace gcsim::detail
