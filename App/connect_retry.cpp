/*
 * Presses the panel's "Connect" again whenever the link has given up or closed, after a growing
 * pause with jitter. Update is a state machine spread over frames: Watching sees the ended link
 * and sets a due time, Waiting holds until then, and Pressed waits for the monitor's request count
 * to rise. The link's state is polled, so each phase that waits also asks the frame loop for the
 * frame in which it must look again.
 */
#include "App/connect_retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "Assets/script/Debuger.h"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "Engine/core/frame_loop.hpp"
#include "Engine/gui/gui.hpp"

namespace app {

std::chrono::milliseconds ConnectRetryPause(int n, double u, const ConnectRetryOptions& o) {
    const double first = static_cast<double>(o.firstPause.count());
    const double most = static_cast<double>(o.maxPause.count());
    // 2^(n-1) without overflow: past the cap every step is the cap.
    const double step = std::min(most, first * std::exp2(std::min(std::max(n, 1) - 1, 40)));
    // With the defaults, n = 3 has a step of 4000 ms, and u of 0, 0.5 and 1 give 3200, 4000 and
    // 4800 ms.
    const double drawn = step * (1.0 - o.jitter + 2.0 * o.jitter * std::clamp(u, 0.0, 1.0));
    // The clamp cuts the jitter at both ends: for n = 1 a draw below 0.5 still gives 1000 ms.
    // std::clamp requires firstPause not to exceed maxPause.
    return std::chrono::milliseconds(std::llround(std::clamp(drawn, first, most)));
}

ConnectRetry::ConnectRetry(std::shared_ptr<ConnectDriver> driver, std::string endpoint, ConnectRetryOptions options)
    : driver_(std::move(driver)), endpoint_(std::move(endpoint)), options_(options), random_(std::random_device{}()) {}

void ConnectRetry::Update() {
    if (driver_ && !driver_->Done()) return;
    auto console = Base::Debuger::Instance();
    if (!eng::IsAlive(console)) return;
    auto& monitor = Monitor::LinkMonitor::Get();
    const auto state = monitor.CurrentState();
    const auto now = std::chrono::steady_clock::now();
    using Monitor::LinkState;
    const bool down = state == LinkState::GaveUp || state == LinkState::Closed;

    if (state == LinkState::Connected) {
        if (!connected_) connectedSince_ = now;
        connected_ = true;
        // A link that drops before stableAfter keeps its failure count, so a flapping link goes on
        // to longer pauses.
        if (now - connectedSince_ >= options_.stableAfter) failures_ = 0;
        else if (failures_ > 0) eng::frame::RequestAt(connectedSince_ + options_.stableAfter);
    } else {
        connected_ = false;
    }

    switch (phase_) {
        case Phase::Watching: {
            if (!down) break;
            ++failures_;
            std::uniform_real_distribution<double> draw(0.0, 1.0);
            const auto pause = ConnectRetryPause(failures_, draw(random_), options_);
            due_ = now + pause;
            eng::frame::RequestAt(due_);
            Base::Debuger::Wrn(fmt::format("Connect again>{} in {:.1f} s (request {})", endpoint_,
                                           std::chrono::duration<double>(pause).count(), monitor.ConnectRequests() + 1));
            phase_ = Phase::Waiting;
            break;
        }
        case Phase::Waiting:
            // Someone else asked in the meantime (a press in the panel): watch that request.
            if (!down) {
                phase_ = Phase::Watching;
                break;
            }
            if (now < due_) {
                eng::frame::RequestAt(due_);
                break;
            }
            // Taken before the press, so that a later rise in the count shows a request was made.
            requestsBefore_ = monitor.ConnectRequests();
            eng::gui::PressNextPass("Connect");
            pressedFrames_ = 0;
            phase_ = Phase::Pressed;
            break;
        case Phase::Pressed:
            // The press acts in the next GUI pass; the request is counted when it is made.
            eng::frame::Request();  // frames are counted until the request is seen
            if (monitor.ConnectRequests() > requestsBefore_) {
                phase_ = Phase::Watching;
            } else if (++pressedFrames_ >= 3) {
                // requestsBefore_ is left as it was, so a request from either press ends this
                // phase.
                eng::gui::PressNextPass("Connect");
                pressedFrames_ = 0;
            }
            break;
    }
}

}  // namespace app
