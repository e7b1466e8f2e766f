// The counters and the trace: packet kind names, the trace line and the look-ups of the
// connection table.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "Tools/gateway-sim/server.hpp"

namespace gcsim {

namespace {

struct KindEntry {
    std::uint8_t code;
    std::string_view name;
};

// Both directions of the name look-up and IsKnownKind() read this table, so a kind without a row
// counts as unknown and prints as a number.
constexpr KindEntry kKinds[] = {
    {kind::SYN, "SYN"},
    {kind::ACK, "ACK"},
    {kind::HEART, "HEART"},
    {kind::CLOSE, "CLOSE"},
    {kind::NO_INNER_SERVER, "NO_INNER_SERVER"},
    {kind::PING, "PING"},
    {kind::NO_GATE_CONNECT, "NO_GATE_CONNECT"},
    {kind::MSG, "MSG"},
};

// The milliseconds are the remainder of the epoch count, padded to three digits: 1500007 ms gives
// ".007".
std::string LocalClock(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    return fmt::format("{:%H:%M:%S}.{:03}", fmt::localtime(secs), ms);
}

}  // namespace

namespace detail {

bool IsKnownKind(std::uint8_t code) {
    return std::any_of(std::begin(kKinds), std::end(kKinds), [&](const KindEntry& k) { return k.code == code; });
}

}  // namespace detail

// Names are tried first and must match in case. Otherwise the whole text has to be a decimal
// number up to 255: "200" passes, while "256", "-1", "7x" and an empty text give nullopt.
std::optional<std::uint8_t> ParseKind(std::string_view text) {
    for (const auto& k : kKinds)
        if (k.name == text) return k.code;
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || p != end || value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::string KindName(std::uint8_t code) {
    for (const auto& k : kKinds)
        if (k.code == code) return std::string(k.name);
    return std::to_string(code);
}

// The length field is added for malformed frames, where bodyLen does not tell what was sent.
std::string FormatTrace(const TraceEvent& e) {
    std::string line = fmt::format("{} conn={} {} {} netId={} serverId={} bodyLen={}", LocalClock(e.time),
                                   e.connection, e.direction == Direction::In ? "in" : "out", KindName(e.flag),
                                   e.netId, e.serverId, e.bodyLength);
    if (e.malformed) line += fmt::format(" malformed lengthField={}", e.lengthField);
    if (e.dropped) line += " dropped";
    return line;
}

// Goes from the newest connection back, so the result is the latest connection with a SYN, not the
// latest SYN to arrive.
const ConnectionInfo* SimCounters::LastSyn() const {
    for (auto it = connections.rbegin(); it != connections.rend(); ++it)
        if (it->synSeen) return &*it;
    return nullptr;
}

// The pointer leads into this object's own table, so a copy of the counters must outlive its use.
const ConnectionInfo* SimCounters::Find(std::uint64_t id) const {
    for (const auto& c : connections)
        if (c.id == id) return &c;
    return nullptr;
}

}  // namespace gcsim
