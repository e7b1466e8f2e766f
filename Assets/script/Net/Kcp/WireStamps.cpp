/*
 * Gets kernel stamps for both directions of a TCP socket. Enable sets the socket up,
 * SendWithTxStamp requests a stamp for one send, and TakeTxStamp later collects it from the error
 * queue by stream offset. ReceiveStamped returns bytes with their arrival stamp, which ArrivalLog
 * keeps by position. The send and receive paths share stampOf to read control messages.
 */
#include "Assets/script/Net/Kcp/WireStamps.h"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace WireStamps {

int64_t RealtimeNs() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace {

int64_t nsOf(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

// The software stamp of a control message, if it is one: SCM_TIMESTAMPNS, or the first of the
// three of SCM_TIMESTAMPING (the software one).
int64_t stampOf(const cmsghdr* c) {
    if (c->cmsg_level != SOL_SOCKET) return 0;
    if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        return nsOf(ts);
    }
    // The length check keeps the copy below from reading past a short control message.
    if (c->cmsg_type == SCM_TIMESTAMPING && c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
        scm_timestamping t;
        std::memcpy(&t, CMSG_DATA(c), sizeof t);
        return nsOf(t.ts[0]);
    }
    return 0;
}

}  // namespace

bool Enable(int fd) noexcept {
    // Send stamps only for the sends that ask (SendWithTxStamp), keyed by stream offset (OPT_ID),
    // without a copy of the packet on the error queue (OPT_TSONLY).
    const unsigned flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID |
                           SOF_TIMESTAMPING_OPT_TSONLY;
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0) return true;
    // Fallback when the combined option is refused: plain receive stamps, which stampOf also
    // understands. The result is still false because no send will be stamped.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    return false;
}

ssize_t SendWithTxStamp(int fd, const void* data, std::size_t len) noexcept {
    iovec iov{const_cast<void*>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SO_TIMESTAMPING;
    c->cmsg_len = CMSG_LEN(sizeof(uint32_t));
    // The request travels with this one call. Enable leaves the transmit flag out of the socket's
    // own flags, so ordinary sends queue no stamp.
    const uint32_t record = SOF_TIMESTAMPING_TX_SOFTWARE;
    std::memcpy(CMSG_DATA(c), &record, sizeof record);
    ssize_t n;
    do {
        // A broken connection gives EPIPE instead of a SIGPIPE signal, and a full send buffer
        // gives EAGAIN instead of blocking. The count can be less than len, so the caller has to
        // handle the rest.
        n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads until the queue is empty, even after a match. Stamps of other sends are discarded on the
// way, so a later call cannot find them.
int64_t TakeTxStamp(int fd, uint64_t lastByte) noexcept {
    int64_t found = 0;
    for (;;) {
        alignas(cmsghdr) char control[512];
        char ignored[1];
        iovec iov{ignored, sizeof ignored};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
        // A message with only a stamp has no payload and returns 0, so only a negative result ends
        // the loop.
        if (n < 0) {
            if (errno == EINTR) continue;
            return found;  // EAGAIN: the queue is empty
        }
        int64_t stamp = 0;
        bool ours = false;
        // The stamp and its key come in separate control messages, so both are gathered before
        // they are matched.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (const int64_t s = stampOf(c)) stamp = s;
            const bool recvErr = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                                 (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
            if (recvErr && c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
                sock_extended_err e;
                // The cast wraps like the kernel's key: offset 4294967301 is compared as 5.
                std::memcpy(&e, CMSG_DATA(c), sizeof e);
                // The key is the offset of the send's last byte, 32 bits wide.
                ours = e.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && e.ee_data == static_cast<uint32_t>(lastByte);
            }
        }
        if (ours && stamp > 0) found = stamp;
    }
}

Read ReceiveStamped(int fd, void* buf, std::size_t len) noexcept {
    iovec iov{buf, len};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    Read r;
    for (;;) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        r.n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (r.n >= 0 || errno != EINTR) break;
    }
    if (r.n < 0) {
        r.err = errno;
        return r;
    }
    // stampOf gives 0 for unrelated control messages, so they cannot overwrite a stamp already
    // found.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (const int64_t s = stampOf(c)) r.stampNs = s;
    return r;
}

void ArrivalLog::Note(uint64_t end, int64_t stampNs) {
    std::lock_guard lock(mutex_);
    chunks_.push_back({end, stampNs});
}

// The matching chunk stays in the log because several frames can end in it: with one chunk ending
// at 300, positions 120 and 300 both get its stamp.
int64_t ArrivalLog::StampAt(uint64_t end) {
    std::lock_guard lock(mutex_);
    while (!chunks_.empty() && chunks_.front().end < end) chunks_.pop_front();
    return chunks_.empty() ? 0 : chunks_.front().stampNs;
}

}  // namespace WireStamps
