#pragma once
// A headless console keeps asking for its link. When the link has given up or was closed (the
// channel's own retries and reconnects are over), it does what a tester does after "Connect
// failed": it presses "Connect" again, after a pause that doubles from 1 s up to 60 s, for as
// long as it runs. Each new request is logged before its pause ("Connect again>SEA in 1.1 s
// (request 2)") and counted by the link monitor as every press is. The channel's own policy is
// untouched: this sits above it, in the panel, as a person would.
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "App/connect_driver.hpp"
#include "Engine/core/world.hpp"

namespace app {

struct ConnectRetryOptions {
    std::chrono::milliseconds firstPause{1000};  // = 1 s: the pause before the first new request
    std::chrono::milliseconds maxPause{60000};   // = 60 s: the pauses double up to this
    double jitter = 0.2;                          // each pause is drawn from (1 +- jitter) x its step
    // = 60 s: a link that stayed connected this long starts again from the first pause.
    std::chrono::milliseconds stableAfter{60000};
};

// The pause before the n-th new request after a failure (n from 1) for a draw u in [0, 1]:
// min(maxPause, firstPause x 2^(n-1)) x (1 - jitter + 2 x jitter x u), kept within
// [firstPause, maxPause].
std::chrono::milliseconds ConnectRetryPause(int n, double u, const ConnectRetryOptions& options = {});

// Main thread (a component). Starts watching once `driver` (the --connect request) is done.
class ConnectRetry : public eng::Behaviour {
public:
    ConnectRetry(std::shared_ptr<ConnectDriver> driver, std::string endpoint, ConnectRetryOptions options = {});
    void Update() override;

private:
    enum class Phase { Watching, Waiting, Pressed };
    std::shared_ptr<ConnectDriver> driver_;
    std::string endpoint_;
    ConnectRetryOptions options_;
    Phase phase_ = Phase::Watching;
    int failures_ = 0;  // new requests since the link last stayed connected for stableAfter
    std::chrono::steady_clock::time_point due_{}, connectedSince_{};
    bool connected_ = false;
    int64_t requestsBefore_ = 0;
    int pressedFrames_ = 0;
    std::mt19937 random_;
};

}  // namespace app
