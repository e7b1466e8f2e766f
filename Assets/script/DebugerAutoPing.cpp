// Automatic ping loop and its statistics (placeholder: only the stop).
#include "Assets/script/Debuger.h"

namespace Base {

void Debuger::stopAutoPing(const std::string& status) {
    std::shared_ptr<eng::CancellationTokenSource> src;
    {
        std::lock_guard lock(pingStatsLock);
        src = std::move(pingCancelSrc);
        pingCancelSrc.reset();
        pingStatus = status;
    }
    if (src) {
        src->Cancel();
        src->Dispose();
    }
}

// placeholder until the panel lands
void Debuger::drawPingStats() {}

}  // namespace Base
