#pragma once
// TCP's own view of a connection, read from the kernel (TCP_INFO): its smoothed round trip, the
// variance and minimum of its samples, and the segments it had to send again or counts as lost.
// Read with each answered heartbeat, to set the application's round trip (the
// heartbeat) beside the transport's.
#include <cstdint>
#include <optional>

struct TcpInfoSample {
    double rttMs = 0;     // smoothed round trip (srtt), ms
    double rttVarMs = 0;  // its mean deviation (rttvar), ms
    double minRttMs = 0;  // smallest sample seen on the connection, ms
    int64_t retransmits = 0;  // segments sent again over the connection's life
    int64_t lost = 0;         // segments TCP currently counts as lost
    int64_t unacked = 0;      // segments sent and not yet acknowledged
};

// The sample for a connected TCP socket; none when the descriptor is not one (or the kernel
// refuses). Any thread; one getsockopt, no blocking.
std::optional<TcpInfoSample> ReadTcpInfo(int fd) noexcept;
