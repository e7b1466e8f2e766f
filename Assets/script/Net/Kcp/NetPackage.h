#pragma once
// The gateway protocol's packet record and the values that travel with it: packet kind codes,
// the outcome of one connect attempt, and the callback type for received message bodies.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

// Packet kind codes, fixed by the protocol.
struct NetPackageFlag {
    static constexpr uint8_t SYN = 16;              // client: handshake request
    static constexpr uint8_t ACK = 31;              // gateway: handshake accepted
    static constexpr uint8_t HEART = 39;            // client heartbeat, echoed by the gateway
    static constexpr uint8_t CLOSE = 68;            // gateway: connection closed for good
    static constexpr uint8_t NO_INNER_SERVER = 88;  // gateway: target server unavailable
    static constexpr uint8_t PING = 98;             // reserved, never produced
    static constexpr uint8_t NO_GATE_CONNECT = 99;  // gateway: gate lost the link, reconnect
    static constexpr uint8_t MSG = 111;             // application message, both directions

    // "SYN", "ACK", "Gateway heartbeat", ...; any other code: "Invalid flag:<decimal>". Never fails.
    static std::string GetFlagDesc(uint8_t flag);
};

// One packet: header fields and a view of the body. A value; the body bytes are not owned and
// the view is valid only while its source is.
struct TempNetPackage {
    static constexpr int32_t headLen = 13;  // flag (1) + netId (8) + innerServerId (4)

    bool isOk = false;       // true when the record holds a complete header
    uint8_t flag = 0;        // a NetPackageFlag code
    int64_t netId = 0;       // the connection's net id
    int32_t innerServerId = 0;  // server behind the gateway that the packet is meant for
    std::span<const uint8_t> body;

    // An empty record (isOk false), for results that have no packet yet.
    TempNetPackage() noexcept = default;
    // A packet to send, with an empty body.
    TempNetPackage(uint8_t flag, int64_t netId, int32_t targetServerId) noexcept;
    // A packet to send with `data` as body (viewed, not copied).
    TempNetPackage(uint8_t flag, int64_t netId, int32_t targetServerId, std::span<const uint8_t> data) noexcept;
    // Decodes a packet without its length field. Fewer than 13 bytes: isOk false, zero header
    // and body = all of data; otherwise the header from bytes 0..12 and body = data[13..] (a view).
    explicit TempNetPackage(std::span<const uint8_t> data) noexcept;

    // Body length + 13: the value of the frame's length field.
    int32_t Length() const noexcept { return static_cast<int32_t>(body.size()) + headLen; }
    // "flag:<desc> netId:<n> innerServerId:<n> bodyLen:<n>"
    std::string ToString() const;
};

// How one connect attempt ended. Shared (std::shared_ptr) between the connect operation and its
// reply handler, then handed to the caller.
class ConnectResult {
public:
    bool isSuccess = false;       // TCP up and the gateway accepted the handshake
    bool allowReconnect = false;  // the caller may try again after this failure
    std::string newGateIp;        // another gateway for the next attempt; empty = none
    int32_t newGatePort = 0;

    ConnectResult() = default;
    ConnectResult(bool success, bool allowRecon) : isSuccess(success), allowReconnect(allowRecon) {}

    // True exactly when newGateIp is non-empty and newGatePort > 0.
    bool haveNewGate() const noexcept { return !newGateIp.empty() && newGatePort > 0; }
};

// Hands a received message body to the socket's owner; `data` is valid only during the call.
using OnReceiveNetPackFunc = std::function<void(std::span<const uint8_t> data)>;
