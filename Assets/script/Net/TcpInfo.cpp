#include "Assets/script/Net/TcpInfo.h"

// The kernel's own struct: the C library's copy lacks the minimum round trip.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

std::optional<TcpInfoSample> ReadTcpInfo(int fd) noexcept {
    if (fd < 0) return std::nullopt;
    tcp_info info;
    std::memset(&info, 0, sizeof info);
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    // An older kernel fills a shorter struct; the fields read here all sit in its first part
    // except the minimum round trip (kernel 4.9 and later), which stays 0 otherwise.
    TcpInfoSample s;
    s.rttMs = info.tcpi_rtt / 1000.0;
    s.rttVarMs = info.tcpi_rttvar / 1000.0;
    // All ones until the first sample.
    s.minRttMs = info.tcpi_min_rtt == ~0u ? 0 : info.tcpi_min_rtt / 1000.0;
    s.retransmits = info.tcpi_total_retrans;
    s.lost = info.tcpi_lost;
    s.unacked = info.tcpi_unacked;
    return s;
}
