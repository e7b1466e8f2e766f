/*
 * Reads a socket together with the kernel's receive stamps. Enable has to come before the reads
 * that should carry stamps; ArrivalLog then keeps the stamps by stream position, under its mutex,
 * for a later lookup.
 */
#include "Assets/script/Net/Kcp/ReceiveStamps.h"

#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace ReceiveStamps {

int64_t RealtimeNs() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool Enable(int fd) noexcept {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

Read ReceiveStamped(int fd, void* buf, std::size_t len) noexcept {
    iovec iov{buf, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) * 2];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    Read r;
    for (;;) {
        // recvmsg takes the buffer size from msg_controllen and writes the used length back, so
        // both fields are set before each try.
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        r.n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (r.n >= 0 || errno != EINTR) break;
    }
    if (r.n < 0) {
        r.err = errno;
        return r;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            r.stampNs = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        }
    }
    return r;
}

void ArrivalLog::Note(uint64_t end, int64_t stampNs) {
    std::lock_guard lock(mutex_);
    chunks_.push_back({end, stampNs});
}

// With chunks ending at 100 and 250, position 100 still finds the first chunk; 101 drops it and
// returns the second's stamp.
int64_t ArrivalLog::StampAt(uint64_t end) {
    std::lock_guard lock(mutex_);
    while (!chunks_.empty() && chunks_.front().end < end) chunks_.pop_front();
    return chunks_.empty() ? 0 : chunks_.front().stampNs;
}

}  // namespace ReceiveStamps
