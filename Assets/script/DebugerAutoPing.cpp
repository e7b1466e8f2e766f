// Automatic ping loop of the console component and its statistics.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "Assets/script/Debuger.h"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "Engine/core/clock.hpp"
#include "Engine/gui/gui.hpp"
#include "Engine/runtime/async.hpp"

namespace Base {

namespace {
// Longer than kProbePeriodMs, so a probe that uses its whole timeout overruns the period and the
// next one follows without a wait.
constexpr int32_t kProbeTimeoutMs = 2500;
// Measured from start to start, not from the end of a probe: one that took 200 ms is followed by a
// wait of 1300 ms.
constexpr int64_t kProbePeriodMs = 1500;

int64_t utcTicksNow() { return eng::clock::UtcNowTicks(); }
}  // namespace

// Ends any earlier loop, then starts a new one. The name is resolved once, here; without an
// address the probes get the host as given.
void Debuger::startAutoPing(const std::string& host) {
    stopAutoPing("Ping: starting");
    const auto address = resolvePingAddress(host);
    auto source = std::make_shared<eng::CancellationTokenSource>();
    {
        // The new source and the zeroed counters appear under one lock, so a late result of the
        // previous loop, which holds another source, cannot count among the new figures.
        std::lock_guard lock(pingStatsLock);
        pingCancelSrc = source;
        pingSent = pingCompleted = pingReceived = 0;
        pingTotalMs = pingMaxMs = 0;
        pingTimedCount = pingTotalUs = pingMaxUs = 0;
        pingStatus = "Ping: running";
    }
    const std::string target = address && !address->empty() ? *address : host;
    (void)autoPingLoop(target, source);
}

void Debuger::stopAutoPing(const std::string& status) {
    std::shared_ptr<eng::CancellationTokenSource> src;
    {
        std::lock_guard lock(pingStatsLock);
        // Taken out under the lock but cancelled after its release: the mutex is not recursive,
        // and a loop resumed from within Cancel would need it.
        src = std::move(pingCancelSrc);
        pingCancelSrc.reset();
        pingStatus = status;
    }
    if (src) {
        src->Cancel();
        src->Dispose();
    }
}

eng::Task<void> Debuger::autoPingLoop(std::string host, std::shared_ptr<eng::CancellationTokenSource> cancelSrc) {
    // The component may be destroyed while a probe runs; keep it alive until the loop ends.
    auto self = std::static_pointer_cast<Debuger>(Instance());
    // Only the recorded instance is held by this handle; any other must be kept alive by its owner
    // while the loop runs.
    if (self.get() != this) self.reset();
    const eng::CancellationToken token = cancelSrc->Token();
    while (!token.stop_requested()) {
        const int64_t sendStartTicks = utcTicksNow();
        {
            std::lock_guard lock(pingStatsLock);
            // Counted before the answer, so "sent" runs one ahead of the completed probes while
            // one is under way.
            ++pingSent;
        }
        PingResult r;
        try {
            r = co_await sendTraditionalPing(host, kProbeTimeoutMs, token);
        } catch (...) {
            co_return;  // a failed or cancelled probe ends the loop silently
        }
        {
            std::lock_guard lock(pingStatsLock);
            // A probe can still finish after a stop or restart; its result is dropped here before
            // it touches the counters or the monitor.
            if (pingCancelSrc != cancelSrc) co_return;
            ++pingCompleted;
            if (r.success) {
                ++pingReceived;
                pingStatus = r.status.empty() ? "Ping: ok" : r.status;
                if (r.roundtripTime >= 0) {
                    pingTotalMs += r.roundtripTime;
                    pingMaxMs = std::max(pingMaxMs, r.roundtripTime);
                }
                if (const int64_t us = pingRoundtripUsOf(r); us >= 0) {
                    ++pingTimedCount;
                    pingTotalUs += us;
                    pingMaxUs = std::max(pingMaxUs, us);
                }
            } else {
                pingStatus = r.status.empty() ? "Ping: timeout" : r.status;
            }
            // Runs with pingStatsLock held, so nothing it calls may take that lock. A failed probe
            // hands over -1 for both times, whatever the result carries.
            Monitor::LinkMonitor::Get().RecordPing(r.success, r.success ? r.roundtripTime : -1, pingStatus,
                                                   r.success ? pingRoundtripUsOf(r) : -1, r.method);
        }
        // A tick is 100 ns, so 10000 of them make a millisecond.
        const int64_t elapsedMs = (utcTicksNow() - sendStartTicks) / 10000;
        const int64_t delay = std::max<int64_t>(0, kProbePeriodMs - elapsedMs);
        if (delay >= 1) {
            try {
                co_await eng::Delay(std::chrono::milliseconds(delay), token);
            } catch (...) {
                co_return;
            }
        }
    }
}

const eng::gui::Style& Debuger::pingStatsLabelStyle() {
    if (!pingStatsStyle) {
        pingStatsStyle = std::make_shared<eng::gui::Style>(eng::gui::SharedTheme().label);
        pingStatsStyle->textSize = 30;
        pingStatsStyle->align = eng::gui::Align::BottomRight;
        pingStatsStyle->textColor = eng::Color{0, 1, 1, 1};
    }
    return *pingStatsStyle;
}

void Debuger::drawPingStats() {
    // At the places layoutWindow gave this pass (the label's text stays as it is).
    const WindowLayout& at = windowLayout;
    eng::gui::TextAt(at.pingLabel, at.pingText, pingStatsLabelStyle());
    // A copy: the smaller size and other alignment must not reach the cached style of the
    // statistics label.
    eng::gui::Style rtt = pingStatsLabelStyle();
    rtt.textSize = 24;
    if (!at.roundTripsBesideLabel) rtt.align = eng::gui::Align::MiddleRight;
    eng::gui::TextAt(at.roundTrips, pingRoundTripText(), rtt);
}

// Takes pingStatsLock, so the caller must not hold it.
std::string Debuger::pingStatsText() const {
    std::lock_guard lock(pingStatsLock);
    // Loss is taken over completed probes, so one still under way is not counted as lost: sent 5,
    // completed 4, received 3 gives 25.0%.
    const double loss = pingCompleted > 0 ? (pingCompleted - pingReceived) * 100.0 / pingCompleted : 0.0;
    return fmt::format("{}\nsent:{} recv:{} loss:{:.1f}%", sanitizeDebugUiText(pingStatus), pingSent, pingReceived, loss);
}

std::string Debuger::pingRoundTripText() const {
    std::lock_guard lock(pingStatsLock);
    if (pingTimedCount <= 0) return "rtt avg:- max:-";
    // Round trips of 34 and 50 microseconds sum to 84, which gives an average of 0.042 ms.
    const double avgMs = static_cast<double>(pingTotalUs) / static_cast<double>(pingTimedCount) / 1000.0;
    return fmt::format("rtt avg:{}ms max:{}ms", Monitor::RoundTripDigits(avgMs),
                       Monitor::RoundTripDigits(static_cast<double>(pingMaxUs) / 1000.0));
}

int64_t Debuger::pingRoundtripUsOf(const PingResult& r) {
    if (r.roundtripUs >= 0) return r.roundtripUs;
    // The upper bound keeps the multiplication from overflowing; 12 ms becomes 12000, and 0 is a
    // valid time.
    if (r.roundtripTime >= 0 && r.roundtripTime <= INT64_MAX / 1000) return r.roundtripTime * 1000;
    return -1;
}

}  // namespace Base
