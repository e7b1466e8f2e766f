#pragma once
// Minimal HTTP over loopback TCP sockets, for tests of servers the tests start: a GET, any bytes
// sent in pieces, and a connection of one's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>

namespace gc::test {

struct HttpResponse {
    int status = 0;  // 0: no answer (refused, time-out, not HTTP)
    std::string head;  // the status line and the headers, as sent
    std::string body;
    bool closed = false;  // the server closed the connection after the answer (or answers)

    // The value of the first header named `name` (any case), trimmed; empty when none.
    std::string Header(const std::string& name) const {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string key = "\r\n" + name + ":";
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto at = lower.find(key);
        if (at == std::string::npos) return {};
        auto from = at + key.size();
        while (from < head.size() && head[from] == ' ') ++from;
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

// A TCP connection to host (numeric, IPv4 or IPv6) and port; -1 when it cannot be made.
inline int ConnectTcp(const std::string& host, int port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return -1;
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return -1;
        length = sizeof *a;
    }
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads from fd until the peer closes or the deadline passes; true when it closed.
inline bool ReadUntilClosed(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;  // an orderly close, or a reset: either way the server is done
        into.append(buf, static_cast<std::size_t>(n));
    }
}

// The first answer in `all` (what a connection received), split; the rest stays in `all`. A
// body is taken by Content-Length when there is one, else to the end. HEAD answers have no body
// whatever their Content-Length says: pass head = true for them.
inline HttpResponse TakeResponse(std::string& all, bool head = false) {
    HttpResponse r;
    const auto headerEnd = all.find("\r\n\r\n");
    if (all.rfind("HTTP/", 0) != 0 || headerEnd == std::string::npos) return r;
    r.head = all.substr(0, headerEnd + 2);
    r.status = std::atoi(all.c_str() + all.find(' ') + 1);
    std::size_t bodyLength = all.size() - headerEnd - 4;
    if (head) bodyLength = 0;
    else if (const auto length = r.Header("Content-Length"); !length.empty())
        bodyLength = std::min<std::size_t>(bodyLength, std::strtoull(length.c_str(), nullptr, 10));
    r.body = all.substr(headerEnd + 4, bodyLength);
    all.erase(0, headerEnd + 4 + bodyLength);
    return r;
}

// Sends `request` to host:port in pieces of `piece` bytes (0: at once) and reads until the
// server closes or the time-out passes; the first answer, closed telling whether the server
// closed within the time-out.
inline HttpResponse HttpExchange(const std::string& host, int port, const std::string& request, std::size_t piece = 0,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5), bool head = false) {
    HttpResponse r;
    const int fd = ConnectTcp(host, port);
    if (fd < 0) return r;
    const std::size_t step = piece == 0 ? request.size() : piece;
    for (std::size_t at = 0; at < request.size(); at += step) {
        const std::size_t n = std::min(step, request.size() - at);
        if (send(fd, request.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    }
    std::string all;
    const bool closed = ReadUntilClosed(fd, all, std::chrono::steady_clock::now() + timeout);
    close(fd);
    r = TakeResponse(all, head);
    r.closed = closed;
    return r;
}

// GET path from 127.0.0.1:port as HTTP/1.0; the whole answer within timeout or status 0.
inline HttpResponse HttpGet(int port, const std::string& path,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto r = HttpExchange("127.0.0.1", port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 0, timeout);
    if (!r.closed) return {};
    return r;
}

}  // namespace gc::test
