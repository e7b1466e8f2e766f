/*
 * Picks the address family and host text for a connect, and polls until the device has a network,
 * giving up after a bounded number of tries.
 */
#include "Assets/script/Net/NetUtils.h"

#include <chrono>
#include <vector>

#include "Assets/script/DebugerLog.h"
#include "Assets/script/Net/NetHelper.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/network.hpp"
#include "Engine/runtime/async.hpp"
#include "Engine/host/services.hpp"

namespace Base::Net {

namespace {

// Empty pieces are kept, so the result has at least one element. `sep` must not be empty: `from`
// would never advance and the loop would not end.
std::vector<std::string> splitAll(const std::string& s, const std::string& sep) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = s.find(sep, from);
        if (at == std::string::npos) {
            parts.push_back(s.substr(from));
            return parts;
        }
        parts.push_back(s.substr(from, at - from));
        from = at + sep.size();
    }
}

}  // namespace

std::pair<AddressFamily, std::string> NetUtils::GetIPv6Address(const std::string& host, int32_t port) {
    const std::string s = NetHelper::GetIPv6(host, std::to_string(port));
    std::pair<AddressFamily, std::string> answer{AddressFamily::InterNetwork, host};
    if (!s.empty()) {
        const auto parts = splitAll(s, "&&");
        // "h&&ipv4" splits into "h" and "ipv4", so the IPv4 default with the unmodified host
        // stands.
        if (parts.size() >= 2 && parts[1] == "ipv6") answer = {AddressFamily::InterNetworkV6, parts[0]};
    }
    return answer;
}

eng::Task<bool> NetUtils::IsAppExit() { return eng::FromResult(false); }

// Ends normally whether the network came up, the token was cancelled or 50 rounds of 100 ms (about
// 5 s) ran out, so callers cannot tell which.
eng::Task<void> NetUtils::WaitNetReachabe(eng::CancellationToken interruptToken) {
    for (int n = 50; n > 0; --n) {
        // Repeated each round, so the query runs on the main thread wherever the delay resumed.
        co_await TaskExt::SwitchToMainThread();
        const auto state = eng::host::Get().GetReachability();
        DebugerLog::Log(std::string("network reachability:") + eng::network::ReachabilityName(state));
        if (state != eng::network::Reachability::Offline || interruptToken.stop_requested()) co_return;
        try {
            co_await eng::Delay(std::chrono::milliseconds(100), interruptToken);
        } catch (...) {
            co_return;
        }
    }
}

}  // namespace Base::Net
