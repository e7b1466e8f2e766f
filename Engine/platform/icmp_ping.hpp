#pragma once
// The engine's ping object: one ICMP echo to a numeric IPv4 or IPv6 address.
// Created on the main thread, polled there with IsDone(), destroyed there. It has no thread and
// no timer of its own: the reply waits in the socket until the next poll, and its time is taken
// from the kernel's receive stamp, so a slow poll does not lengthen the measured time.
#include <chrono>
#include <cstdint>
#include <string>

#include "Engine/host/services.hpp"

namespace eng {

class IcmpEcho final : public host::PingEcho {
public:
    // How the echo is sent. Auto tries a datagram ICMP socket (allowed to the groups in
    // net.ipv4.ping_group_range, which also covers IPv6) and falls back to a raw socket
    // (needs CAP_NET_RAW). The other two force one kind; tests use them.
    enum class Mode { Auto, Datagram, Raw };
    enum class SocketKind { None, Datagram, Raw };

    // Sends one echo request to `address` (numeric: "127.0.0.1", "::1", "fe80::1%eth0") at once.
    // Never throws for a bad address or a refused socket: the object is then done with time -1.
    explicit IcmpEcho(const std::string& address, Mode mode = Mode::Auto);
    ~IcmpEcho() override;
    IcmpEcho(const IcmpEcho&) = delete;
    IcmpEcho& operator=(const IcmpEcho&) = delete;

    // Reads what has arrived; true once the matching reply came or the echo failed.
    bool IsDone() override;
    // The round trip in whole milliseconds, rounded up (a loopback echo gives 1); -1 while not
    // done, or when the echo failed or no socket could be opened.
    int Time() const noexcept override { return time_; }
    // The same round trip to the nearest microsecond (kernel stamps: the clock read right before
    // the request's send call, the reply's receive stamp); -1 when Time() is -1.
    int64_t TimeUs() const noexcept override { return timeUs_; }

    SocketKind Kind() const noexcept { return kind_; }
    // Why the echo failed, empty when it did not ("socket: Operation not permitted", ...).
    const std::string& Failure() const noexcept { return failure_; }

private:
    void fail(const std::string& what, int err);
    void send();
    void readReplies();

    int fd_ = -1;
    int family_ = 0;
    SocketKind kind_ = SocketKind::None;
    bool done_ = false;
    int time_ = -1;
    int64_t timeUs_ = -1;
    uint16_t id_ = 0;
    uint16_t seq_ = 0;
    uint64_t nonce_ = 0;
    std::chrono::system_clock::time_point sentWall_{};
    std::chrono::steady_clock::time_point sentSteady_{};
    std::string failure_;
    alignas(8) unsigned char peer_[128] = {};
    unsigned peerLen_ = 0;
};

}  // namespace eng
