/*
 * Each call opens its own connection, sends one request and gathers bytes until the server closes
 * its side, which is how an HTTP/1.0 answer ends. Only then is the text split at the first blank
 * line into headers and body. The status is set last, so a failure on the way leaves it 0 and the
 * body empty.
 */
#pragma once
// A minimal HTTP/1.0 GET over a loopback TCP socket, for tests of servers the tests start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace gc::test {

struct HttpResponse {
    int status = 0;  // 0: no answer (refused, time-out, not HTTP)
    std::string body;
};

// GET path from 127.0.0.1:port; the whole answer within timeout or status 0.
inline HttpResponse HttpGet(int port, const std::string& path,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    HttpResponse r;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return r;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return r;
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return r;
    }
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            close(fd);
            return r;
        }
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted wait goes back to the deadline check above, which decides
        // when to give up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            close(fd);
            return r;
        }
        if (n == 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    const auto headerEnd = all.find("\r\n\r\n");
    if (all.rfind("HTTP/", 0) != 0 || headerEnd == std::string::npos) return r;
    // The number follows the first space: in "HTTP/1.1 200 OK" that space is at 8, so atoi reads
    // from 9 and stops after 200.
    r.status = std::atoi(all.c_str() + all.find(' ') + 1);
    r.body = all.substr(headerEnd + 4);
    return r;
}

}  // namespace gc::test
