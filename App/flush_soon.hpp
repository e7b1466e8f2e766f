#pragma once
// Output written from the main thread as soon as it is free: a frame loop that sleeps serves its
// queue between frames, and the next frame may be up to a rate's interval away.
#include <atomic>

#include "Engine/runtime/executor.hpp"

namespace app {

// Any thread: posts `flush` to the main-thread queue unless an earlier post of `pending` still
// waits there. The flag drops right before `flush` runs, so what arrives while it runs is posted
// again. `pending` must outlive the post.
template <class Flush>
void FlushSoon(std::atomic<bool>& pending, Flush flush) {
    if (pending.exchange(true)) return;
    eng::MainQueue().Post([&pending, flush] {
        pending.store(false);
        flush();
    });
}

}  // namespace app
