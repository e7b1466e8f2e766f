/*
 * Answers reachability queries from a forced state if there is one, otherwise from a cached scan
 * of the network interfaces. The forced state is an atomic read before the mutex is taken; the
 * mutex guards the cached result, its time and its valid flag. The scan itself yields only
 * LocalNetwork or Offline, so CarrierData has to be forced.
 */
#include "Engine/core/network.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace eng::network {
namespace {
// -1 means nothing is forced; other values are a Reachability cast to int.
std::atomic<int> gForced{-1};
std::mutex gMutex;
Reachability gCached = Reachability::Offline;
std::chrono::steady_clock::time_point gCachedAt{};
bool gHaveCache = false;

Reachability readInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return Reachability::Offline;
    Reachability result = Reachability::Offline;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface entry may carry no address, and the family is read through this pointer
        // below.
        if (!a->ifa_addr) continue;
        const auto flags = a->ifa_flags;
        if ((flags & IFF_LOOPBACK) || !(flags & IFF_UP) || !(flags & IFF_RUNNING)) continue;
        const int family = a->ifa_addr->sa_family;
        if (family == AF_INET || family == AF_INET6) {
            result = Reachability::LocalNetwork;
            // Leaves the loop rather than returning, so the list is still freed.
            break;
        }
    }
    freeifaddrs(list);
    return result;
}
}  // namespace

const char* ReachabilityName(Reachability r) noexcept {
    switch (r) {
        case Reachability::Offline: return "Offline";
        case Reachability::CarrierData: return "CarrierData";
        case Reachability::LocalNetwork: return "LocalNetwork";
    }
    return "Offline";
}

Reachability GetReachability() {
    int forced = gForced.load();
    if (forced >= 0) return static_cast<Reachability>(forced);
    std::lock_guard lock(gMutex);
    auto now = std::chrono::steady_clock::now();
    // A result 400 ms old is reused, one 501 ms old is read again. A failed scan is cached as
    // Offline for the same time.
    if (!gHaveCache || now - gCachedAt > std::chrono::milliseconds(500)) {
        gCached = readInterfaces();
        gCachedAt = now;
        gHaveCache = true;
    }
    return gCached;
}

bool IsReachable() { return GetReachability() != Reachability::Offline; }

void ForceReachability(std::optional<Reachability> state) { gForced.store(state ? static_cast<int>(*state) : -1); }

std::optional<Reachability> ParseReachabilityMode(const std::string& text) {
    if (text == "auto") return std::nullopt;
    if (text == "lan") return Reachability::LocalNetwork;
    if (text == "carrier") return Reachability::CarrierData;
    if (text == "none") return Reachability::Offline;
    throw std::invalid_argument("reachability must be auto, lan, carrier or none, not '" + text + "'");
}

}  // namespace eng::network
