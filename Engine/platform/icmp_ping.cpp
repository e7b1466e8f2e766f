/*
 * Sends one ICMP echo request from the constructor and measures the time to its reply, without
 * blocking. The constructor parses the address, opens a datagram or raw socket and sends; IsDone
 * then has to be polled, and each call reads whatever has arrived. A reply counts only when its
 * type, sequence number and nonce match what was sent, and on a raw socket its identifier too.
 * Errors are not thrown: they set failure_ and done_, the same flag that a matching reply sets.
 */
#include "Engine/platform/icmp_ping.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <random>

namespace eng {

namespace {

constexpr uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kPayloadSize = 32;  // the nonce, then zeros

// Relies on the GNU strerror_r, which returns the text and may leave buf unused; the POSIX form
// returns an int.
std::string errorText(int code) {
    char buf[256];
    const char* text = strerror_r(code, buf, sizeof buf);
    return text ? text : "unknown error";
}

// Ones' complement sum of big-endian 16-bit words, where an odd last byte counts as a high byte.
// Carries are folded back in: 08 00 ff 00 sums to 0x10700, folds to 0x0701 and yields 0xf8fe. The
// checksum field itself must be zero during the sum.
uint16_t internetChecksum(const unsigned char* data, std::size_t len) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Each thread has its own generator. The shared counter moves on with every call, so two threads
// whose generators yield the same value still get different results.
uint64_t randomBits() {
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32)};
    return rng() ^ counter.fetch_add(0x9e3779b97f4a7c15ull);
}

int openSocket(int family, int type) {
    const int proto = family == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
    return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
}

}  // namespace

IcmpEcho::IcmpEcho(const std::string& address, Mode mode) {
    // Strict dotted quads and IPv6 text only (no "1.2.3" shorthand), with an optional scope.
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const auto percent = address.find('%');
    if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        family_ = AF_INET;
        std::memcpy(peer_, &v4, sizeof v4);
        peerLen_ = sizeof v4;
    } else if (::inet_pton(AF_INET6, address.substr(0, percent).c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        if (percent != std::string::npos) {
            const std::string scope = address.substr(percent + 1);
            // An interface name is tried first, then a decimal index. In "fe80::1%2" the 2 is
            // parsed as a number unless an interface has that name; "2x", "0" and an empty scope
            // all end as 0 and are refused.
            unsigned index = scope.empty() ? 0 : ::if_nametoindex(scope.c_str());
            if (index == 0 && !scope.empty()) {
                const auto [end, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), index);
                if (ec != std::errc() || end != scope.data() + scope.size()) index = 0;
            }
            if (index == 0) {
                failure_ = "address: unknown scope \"" + scope + "\"";
                done_ = true;
                return;
            }
            v6.sin6_scope_id = index;
        }
        family_ = AF_INET6;
        std::memcpy(peer_, &v6, sizeof v6);
        peerLen_ = sizeof v6;
    } else {
        failure_ = "address: not a numeric IPv4 or IPv6 address";
        done_ = true;
        return;
    }

    // Mode::Raw skips the datagram attempt and Mode::Datagram skips the raw one; otherwise raw is
    // the fallback. On Linux a raw socket needs a privilege, while datagram ICMP is open to the
    // groups the system allows.
    int dgramErr = 0;
    if (mode != Mode::Raw) {
        fd_ = openSocket(family_, SOCK_DGRAM);
        if (fd_ >= 0) kind_ = SocketKind::Datagram;
        else dgramErr = errno;
    }
    if (fd_ < 0 && mode != Mode::Datagram) {
        fd_ = openSocket(family_, SOCK_RAW);
        if (fd_ >= 0) kind_ = SocketKind::Raw;
    }
    if (fd_ < 0) {
        // Without a raw attempt the datagram error saved above is reported; otherwise errno still
        // belongs to the raw attempt, which came last.
        fail("socket", mode == Mode::Datagram ? dgramErr : errno);
        return;
    }

    // Asks the kernel to stamp arriving packets, and must precede send so that the reply is
    // covered. The result is ignored because readReplies falls back to its own clock when there is
    // no stamp.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (kind_ == SocketKind::Raw && family_ == AF_INET6) {
        // A raw ICMPv6 socket sees every ICMPv6 message of the host; let only echo replies in.
        icmp6_filter filter;
        // Everything is blocked first and one type let through afterwards; the reverse order would
        // block that one too.
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
        ::setsockopt(fd_, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    }
    send();
}

IcmpEcho::~IcmpEcho() {
    if (fd_ >= 0) ::close(fd_);
}

// Ends the measurement with -1 in both times. Setting fd_ to -1 after closing keeps the destructor
// from closing the descriptor again.
void IcmpEcho::fail(const std::string& what, int err) {
    failure_ = what + ": " + errorText(err);
    done_ = true;
    time_ = -1;
    timeUs_ = -1;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void IcmpEcho::send() {
    // One draw supplies both 16-bit fields: low bits 0x12345678 give id 0x5678 and sequence
    // 0x1234.
    const uint64_t bits = randomBits();
    id_ = static_cast<uint16_t>(bits);  // a datagram socket replaces it with its own
    seq_ = static_cast<uint16_t>(bits >> 16);
    nonce_ = randomBits();

    std::array<unsigned char, kHeaderSize + kPayloadSize> packet{};
    packet[0] = family_ == AF_INET ? kEchoRequest4 : kEchoRequest6;
    packet[4] = static_cast<unsigned char>(id_ >> 8);
    packet[5] = static_cast<unsigned char>(id_);
    packet[6] = static_cast<unsigned char>(seq_ >> 8);
    packet[7] = static_cast<unsigned char>(seq_);
    // Copied in host byte order, which is enough because the reply echoes the bytes and only this
    // object compares them.
    std::memcpy(packet.data() + kHeaderSize, &nonce_, sizeof nonce_);
    // The kernel fills the ICMPv6 checksum (it covers a pseudo header we do not see).
    if (family_ == AF_INET) {
        const uint16_t sum = internetChecksum(packet.data(), packet.size());
        packet[2] = static_cast<unsigned char>(sum >> 8);
        packet[3] = static_cast<unsigned char>(sum);
    }

    // Both clocks are read before sending, so the reply cannot precede them. The wall clock pairs
    // with the kernel's arrival stamp, the steady clock with the time of the poll.
    sentWall_ = std::chrono::system_clock::now();
    sentSteady_ = std::chrono::steady_clock::now();
    ssize_t n;
    do {
        n = ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(peer_), peerLen_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail("sendto", errno);
}

// Once done_ is set nothing more is read, so the result no longer changes.
bool IcmpEcho::IsDone() {
    if (!done_) readReplies();
    return done_;
}

void IcmpEcho::readReplies() {
    // Packets that do not match are skipped and the loop goes on until the queue is empty, so one
    // poll gets past any number of foreign messages.
    while (!done_ && fd_ >= 0) {
        alignas(8) unsigned char buf[2048];
        alignas(cmsghdr) unsigned char control[256];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            fail("recvmsg", errno);
            return;
        }
        // Includes the time the packet waited for this poll, so it is an upper bound for the real
        // arrival.
        const auto arrivedSteady = std::chrono::steady_clock::now();

        const unsigned char* icmp = buf;
        std::size_t len = static_cast<std::size_t>(n);
        if (family_ == AF_INET && kind_ == SocketKind::Raw) {
            // A raw IPv4 socket hands over the IP header too.
            if (len < 20) continue;
            // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20
            // bytes, and options make it longer.
            const std::size_t ihl = static_cast<std::size_t>(buf[0] & 0x0f) * 4;
            if (ihl < 20 || len < ihl) continue;
            icmp += ihl;
            len -= ihl;
        }
        if (len < kHeaderSize + sizeof nonce_) continue;
        const uint8_t replyType = family_ == AF_INET ? kEchoReply4 : kEchoReply6;
        // The type check also drops our own request, which a raw IPv4 socket can receive when the
        // target is this host.
        if (icmp[0] != replyType || icmp[1] != 0) continue;
        const uint16_t id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
        const uint16_t seq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
        // A datagram socket is exempt because the kernel put its own identifier into the request,
        // so the reply does not carry id_.
        if (kind_ == SocketKind::Raw && id != id_) continue;  // another program's echo
        if (seq != seq_) continue;
        uint64_t nonce;
        std::memcpy(&nonce, icmp + kHeaderSize, sizeof nonce);
        // Identifier and sequence have only 16 bits each and can coincide with another echo; the
        // 64-bit nonce decides.
        if (nonce != nonce_) continue;

        std::chrono::nanoseconds rtt = arrivedSteady - sentSteady_;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                const auto arrivedWall = std::chrono::system_clock::time_point(
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
                // If the poll comes 16 ms after sending and the kernel's stamp says 3 ms, 3 ms is
                // kept; a stamp of -2 ms or 20 ms is ignored and 16 ms stays.
                const auto stamped = arrivedWall - sentWall_;
                // A wall clock step between the two stamps would spoil it; keep the poll time then.
                if (stamped >= std::chrono::nanoseconds(0) && stamped <= rtt) rtt = stamped;
            }
        }
        const int64_t ns = std::max<int64_t>(0, rtt.count());
        // Rounds up, so 0.3 ms counts as 1 and only a time of exactly zero gives 0. The
        // microseconds below round to the nearest: 1499 ns give 1, 1500 ns give 2.
        time_ = static_cast<int>(std::min<int64_t>((ns + 999'999) / 1'000'000, INT32_MAX));
        timeUs_ = (ns + 500) / 1000;
        done_ = true;
    }
}

}  // namespace eng
