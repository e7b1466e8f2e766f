#pragma once
// The host-and-family text that NetUtils::GetIPv6Address parses. Class-wide operations only.
#include <string>

class NetHelper {
public:
    NetHelper() = delete;

    // "<mHost>&&ipv4": this platform always prefers IPv4. The port (decimal text) is not used.
    // Any thread; never fails.
    static std::string GetIPv6(const std::string& mHost, const std::string& mPort);
};
