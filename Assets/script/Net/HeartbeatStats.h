#pragma once
// Process-wide record of the heartbeat round trips that sockets measured, for the statistics
// export and the status displays. Any thread.
#include <cstdint>
#include <limits>
#include <mutex>

class HeartbeatStats {
public:
    struct Snapshot {
        int64_t count = 0;
        double lastMs = 0, minMs = 0, meanMs = 0, maxMs = 0;
    };

    static void Record(double latencyMs) {
        std::lock_guard lock(mutex());
        auto& s = state();
        ++s.count;
        s.last = latencyMs;
        s.sum += latencyMs;
        if (s.count == 1 || latencyMs < s.min) s.min = latencyMs;
        if (s.count == 1 || latencyMs > s.max) s.max = latencyMs;
    }

    static Snapshot Get() {
        std::lock_guard lock(mutex());
        const auto& s = state();
        Snapshot out;
        out.count = s.count;
        if (s.count > 0) {
            out.lastMs = s.last;
            out.minMs = s.min;
            out.maxMs = s.max;
            out.meanMs = s.sum / static_cast<double>(s.count);
        }
        return out;
    }

    static void Reset() {
        std::lock_guard lock(mutex());
        state() = State{};
    }

private:
    struct State {
        int64_t count = 0;
        double last = 0, sum = 0, min = 0, max = 0;
    };
    // Never destroyed: sockets may still record while the process exits.
    static std::mutex& mutex() {
        static auto* m = new std::mutex();
        return *m;
    }
    static State& state() {
        static auto* s = new State();
        return *s;
    }
};
