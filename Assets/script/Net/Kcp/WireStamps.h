#pragma once
// Kernel time stamps of the bytes a TCP socket sends and receives, and which received chunk
// completed a frame.
//
// The kernel stamps every segment as it arrives (CLOCK_REALTIME) and hands the stamp of the last
// segment a recvmsg call read on as a control message. For a send that asks for it, it stamps the
// moment the segment is handed to the device and queues that stamp on the socket's error queue,
// keyed by the stream offset of the send's last byte. A round trip between those two stamps
// leaves out what happens inside this program: the send call's own path, the wake-up of the
// reading thread and the hand-offs to the loop that parses the bytes.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace WireStamps {

// CLOCK_REALTIME in nanoseconds, the clock of the kernel's receive stamps. Any thread.
int64_t RealtimeNs() noexcept;

// Asks the kernel to stamp what the socket receives and, for sends made with
// SendWithTxStamp, when they leave. Call once, with the TCP connection up and every byte sent so
// far acknowledged (the send stamps' keys count from the first unacknowledged byte). Returns whether send stamps are on; receive
// stamps are on whenever the kernel allows them (reads then carry no stamp). Any thread.
bool Enable(int fd) noexcept;

// One non-blocking send that asks for the kernel's transmit stamp: the count sent, or -1 with
// errno set. EINTR is retried. Any thread.
ssize_t SendWithTxStamp(int fd, const void* data, std::size_t len) noexcept;
// Takes every transmit stamp waiting on the socket's error queue and returns the one of the send
// whose last byte is at stream offset `lastByte` (counted from Enable; 0 when it is not there).
// Non-blocking. Any thread, one at a time per socket.
int64_t TakeTxStamp(int fd, uint64_t lastByte) noexcept;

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

}  // namespace WireStamps
