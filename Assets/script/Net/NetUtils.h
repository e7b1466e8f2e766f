#pragma once
// Address-family preference for gateway hosts, and two asynchronous helpers (an exit query and a
// wait for network reachability). Class-wide operations only.
#include <cstdint>
#include <string>
#include <utility>

#include "Engine/runtime/cancellation.hpp"
#include "Engine/runtime/task.hpp"

namespace Base::Net {

enum class AddressFamily { InterNetwork, InterNetworkV6 };

class NetUtils {
public:
    NetUtils() = default;

    // The family to prefer and the host text to resolve. (IPv4, host) unless the helper's text
    // names "ipv6" after the first "&&". Any thread; never fails.
    static std::pair<AddressFamily, std::string> GetIPv6Address(const std::string& host, int32_t port);

    // Completed at once with false.
    [[nodiscard]] static eng::Task<bool> IsAppExit();

    // Up to 50 passes about 100 ms apart: on the main thread, logs "network reachability:<state>"
    // and ends once the network is reachable or the token is cancelled. Ends quietly when its
    // timer fails; never fails. Starts at once; resumes on the main thread after each pass.
    [[nodiscard]] static eng::Task<void> WaitNetReachabe(eng::CancellationToken interruptToken);
};

}  // namespace Base::Net
