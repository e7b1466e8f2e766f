#include "App/endpoint_options.hpp"

#include <charconv>

namespace app {

EndpointOverride ParseEndpointOverride(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos)
        throw std::invalid_argument("endpoint '" + text + "' is not of the form NAME=HOST:PORT");
    EndpointOverride e;
    e.name = text.substr(0, eq);
    if (e.name != "SEA" && e.name != "SEA-IP" && e.name != "EU")
        throw std::invalid_argument("unknown endpoint name '" + e.name + "' (expected SEA, SEA-IP or EU)");
    const std::string rest = text.substr(eq + 1);
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            throw std::invalid_argument("endpoint '" + text + "': a bracketed IPv6 host must be followed by :PORT");
        e.host = rest.substr(1, close - 1);
        portText = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) throw std::invalid_argument("endpoint '" + text + "' has no :PORT");
        e.host = rest.substr(0, colon);
        portText = rest.substr(colon + 1);
        if (e.host.find(':') != std::string::npos)
            throw std::invalid_argument("endpoint '" + text + "': write an IPv6 host in brackets, [::1]:PORT");
    }
    if (e.host.empty()) throw std::invalid_argument("endpoint '" + text + "' has an empty host");
    for (unsigned char c : e.host)
        if (c <= ' ' || c == '/' || c == '@' || c >= 0x7f)
            throw std::invalid_argument("endpoint '" + text + "' has a host with a blank, '/', '@' or a non-ASCII character");
    int port = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() || port < 1 || port > 65535)
        throw std::invalid_argument("endpoint '" + text + "' has a port outside 1-65535");
    e.port = port;
    return e;
}

std::vector<EndpointOverride> ParseEndpointList(const std::string& text) {
    std::vector<EndpointOverride> out;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!part.empty()) out.push_back(ParseEndpointOverride(part));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::vector<Base::Debuger::ConnectOption> ApplyEndpointOverrides(std::vector<Base::Debuger::ConnectOption> options,
                                                                 const std::vector<EndpointOverride>& overrides) {
    for (const auto& o : overrides)
        for (auto& opt : options)
            if (opt.name == o.name) {
                opt.ip = o.host;
                opt.port = o.port;
            }
    return options;
}

}  // namespace app
