#pragma once
// A blocking loopback TCP client that speaks raw bytes, with deadlines on every wait: the
// simulator's tests drive it by hand instead of trusting the console's own socket code.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Frames built here by hand, independent of the code under test.
inline void PutBE(std::uint8_t* at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}

inline Bytes Frame(std::uint8_t flag, std::int64_t netId, std::int32_t serverId, const Bytes& body = {}) {
    Bytes out(17 + body.size());
    PutBE(out.data(), static_cast<std::uint32_t>(13 + body.size()), 4);
    out[4] = flag;
    PutBE(out.data() + 5, static_cast<std::uint64_t>(netId), 8);
    PutBE(out.data() + 13, static_cast<std::uint32_t>(serverId), 4);
    std::copy(body.begin(), body.end(), out.begin() + 17);
    return out;
}

// The client's heartbeat body: heart id big-endian in bytes 0..3, 26 zero bytes after it.
inline Bytes HeartBody(std::int32_t heartId) {
    Bytes b(30, 0);
    PutBE(b.data(), static_cast<std::uint32_t>(heartId), 4);
    return b;
}

struct RxFrame {
    std::int32_t length = 0;
    std::uint8_t flag = 0;
    std::int64_t netId = 0;
    std::int32_t serverId = 0;
    Bytes body;
};

inline std::uint64_t GetBE(const std::uint8_t* p, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

class RawClient {
public:
    RawClient() = default;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() { Close(); }

    bool Connect(std::uint16_t port, bool v6 = false) {
        Close();
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        return rc == 0;
    }

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        closed_ = false;
        pending_.clear();
    }

    int Fd() const { return fd_; }

    bool Send(std::span<const std::uint8_t> bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool Send(const Bytes& bytes) { return Send(std::span<const std::uint8_t>(bytes)); }

    // Non-blocking write of as much as the socket takes now; -1 on error.
    ssize_t TrySend(std::span<const std::uint8_t> bytes) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return n;
    }

    // Exactly n bytes, or nullopt when the deadline passes or the peer closes first.
    std::optional<Bytes> ReadExact(std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = Clock::now() + timeout;
        while (pending_.size() < n) {
            if (!Fill(deadline)) return std::nullopt;
        }
        Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }

    // One frame (length field 13.. as sent, no upper limit checked here).
    std::optional<RxFrame> ReadFrame(std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = Clock::now() + timeout;
        auto left = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        };
        auto head = ReadExact(4, std::max(left(), 0ms));
        if (!head) return std::nullopt;
        RxFrame f;
        f.length = static_cast<std::int32_t>(GetBE(head->data(), 4));
        if (f.length < 13) return std::nullopt;
        auto rest = ReadExact(static_cast<std::size_t>(f.length), std::max(left(), 0ms));
        if (!rest) return std::nullopt;
        f.flag = (*rest)[0];
        f.netId = static_cast<std::int64_t>(GetBE(rest->data() + 1, 8));
        f.serverId = static_cast<std::int32_t>(GetBE(rest->data() + 9, 4));
        f.body.assign(rest->begin() + 13, rest->end());
        return f;
    }

    // True when nothing at all arrives within `window` (and the peer did not close).
    bool QuietFor(std::chrono::milliseconds window) {
        if (!pending_.empty()) return false;
        const auto deadline = Clock::now() + window;
        return !Fill(deadline) && !closed_;
    }

    // True when the peer ends the connection (EOF or reset) within the timeout; bytes that come
    // first are kept for later reads.
    bool WaitClosed(std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = Clock::now() + timeout;
        while (!closed_) {
            if (!Fill(deadline) && !closed_) return false;
        }
        return true;
    }

    std::size_t Buffered() const { return pending_.size(); }

private:
    // Reads whatever arrives before the deadline; false on timeout or close.
    bool Fill(Clock::time_point deadline) {
        if (closed_) return false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            int rc = ::poll(&p, 1, static_cast<int>(left));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return false;
            std::uint8_t buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                closed_ = true;
                return false;
            }
            pending_.insert(pending_.end(), buf, buf + n);
            return true;
        }
    }

    int fd_ = -1;
    bool closed_ = false;
    Bytes pending_;
};

}  // namespace simtest
