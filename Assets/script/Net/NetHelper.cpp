/*
 * Tags a host with a fixed address-family marker for later parsing.
 */
#include "Assets/script/Net/NetHelper.h"

std::string NetHelper::GetIPv6(const std::string& mHost, const std::string& /*mPort*/) {
    return mHost + "&&ipv4";
}
