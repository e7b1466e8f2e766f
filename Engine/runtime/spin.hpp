#pragma once
// Short, bounded spins for thread hand-offs. A thread that has just been busy and expects more
// work within microseconds (the next step of an exchange on a socket) looks for it for a little
// while before it parks: a hand-off that lands in that window costs no futex wake on either side.
// A spin pauses between looks and gives up its CPU every few looks, so that on a machine with
// few cores it never keeps a woken thread (the one about to hand the work over) off a core.
#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace eng {

// One pause of a spin-wait loop (a hint to the core; no system call).
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#endif
}

// Polls ready() until it returns true or `until` passes. Between looks: a few pauses; every few
// looks: a yield of the CPU and a look at the clock. Returns ready()'s last value.
template <class Ready>
bool SpinUntil(Ready&& ready, std::chrono::steady_clock::time_point until) {
    constexpr unsigned kPausesPerLook = 8;
    constexpr unsigned kLooksPerYield = 4;
    for (unsigned look = 1;; ++look) {
        if (ready()) return true;
        if (look % kLooksPerYield == 0) {
            if (std::chrono::steady_clock::now() >= until) return ready();
            std::this_thread::yield();
        } else {
            for (unsigned i = 0; i < kPausesPerLook; ++i) CpuRelax();
        }
    }
}

}  // namespace eng
