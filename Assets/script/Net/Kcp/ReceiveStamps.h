#pragma once
// Kernel time stamps of received bytes, and which received chunk completed a frame.
//
// The kernel stamps every segment as it arrives (SO_TIMESTAMPNS, CLOCK_REALTIME) and hands the
// stamp of the last segment a recvmsg call read as a control message. A round trip measured from
// that stamp leaves out everything that happens after the bytes reached the host: the wake-up of
// the reading thread and the hand-offs to the loop that parses them.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace ReceiveStamps {

// CLOCK_REALTIME in nanoseconds, the clock of the kernel's receive stamps. Any thread.
int64_t RealtimeNs() noexcept;

// Asks the kernel to stamp what the socket receives. False when it refuses (reads then carry
// no stamp). Any thread.
bool Enable(int fd) noexcept;

struct Read {
    ssize_t n = 0;        // bytes read; 0 at the end of the stream; -1 on failure (see err)
    int err = 0;          // errno of a failed read (EAGAIN: nothing to read yet)
    int64_t stampNs = 0;  // the kernel's receive stamp of the bytes (realtime ns), 0 when none came
};

// One non-blocking recvmsg into buf with the receive stamp. EINTR is retried. Any thread.
Read ReceiveStamped(int fd, void* buf, std::size_t len) noexcept;

// The receive stamps of a byte stream by position: the writer notes each chunk it passes on
// (where it ends in the stream and its stamp); the reader asks for the stamp of the chunk that
// holds a given byte, the last byte of a frame. One writer and one reader, on any threads.
class ArrivalLog {
public:
    // The chunk of bytes up to stream position `end` (exclusive, counted from the first byte the
    // log was told of) arrived at `stampNs` (0: unknown).
    void Note(uint64_t end, int64_t stampNs);
    // The stamp of the chunk that holds the byte before position `end` (0 when it carried none
    // or is unknown). Chunks wholly before it are forgotten: positions asked for never go back.
    int64_t StampAt(uint64_t end);

private:
    struct Chunk {
        uint64_t end;
        int64_t stampNs;
    };
    std::mutex mutex_;
    std::deque<Chunk> chunks_;  // in stream order
};

}  // namespace ReceiveStamps
