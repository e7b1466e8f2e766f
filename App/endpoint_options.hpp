#pragma once
// The built-in endpoints' deployment settings, overridable at run time:
//   --endpoint NAME=HOST:PORT (repeatable) and GATEWAY_CONSOLE_ENDPOINT="NAME=HOST:PORT[,NAME=HOST:PORT...]".
// NAME is SEA, SEA-IP or EU; HOST is a name, an IPv4 address or a bracketed IPv6 address.
#include <stdexcept>
#include <string>
#include <vector>

#include "Assets/script/Debuger.h"

namespace app {

struct EndpointOverride {
    std::string name;
    std::string host;
    int port = 0;
};

// Throws std::invalid_argument with a message that names the bad value.
EndpointOverride ParseEndpointOverride(const std::string& text);
// Splits the environment form at ',' and parses each part; an empty part is an error.
std::vector<EndpointOverride> ParseEndpointList(const std::string& text);
// Applies overrides in order (later ones win) to a copy of the options.
std::vector<Base::Debuger::ConnectOption> ApplyEndpointOverrides(std::vector<Base::Debuger::ConnectOption> options,
                                                                 const std::vector<EndpointOverride>& overrides);

}  // namespace app
