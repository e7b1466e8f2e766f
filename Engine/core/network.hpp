#pragma once
// Network reachability as the engine reports it. Read on the main thread.
#include <optional>
#include <string>

namespace eng::network {

enum class Reachability { Offline, CarrierData, LocalNetwork };

// The engine's spelling of each state: "Offline", "CarrierData", "LocalNetwork".
const char* ReachabilityName(Reachability r) noexcept;

// The current state: the forced value when one is set, else read from the machine's interfaces
// (getifaddrs): LocalNetwork when an interface other than loopback is up and running with an
// IPv4 or IPv6 address, Offline otherwise. Re-read at most every 500 ms.
Reachability GetReachability();
bool IsReachable();

// Forces a state (command line, tests); nullopt returns to reading the interfaces.
void ForceReachability(std::optional<Reachability> state);

// Parses "auto", "lan", "carrier", "none"; nullopt for auto. Throws std::invalid_argument otherwise.
std::optional<Reachability> ParseReachabilityMode(const std::string& text);

}  // namespace eng::network
