// The metrics endpoint's HTTP server over loopback: its answers to well-formed, odd and hostile
// heads (whole, a byte at a time, ten at a time), keep-alive and its limit, and what idle, slow
// and too many clients, and a process out of descriptors, can and cannot do to a scrape.
#include "App/metrics_http.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/http_get.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gc::test::ConnectTcp;
using gc::test::HttpExchange;

namespace {

// Compared byte for byte with the body of every good answer; its 21 bytes are also the
// Content-Length that HEAD must announce.
const std::string kPage = "gateway_console_up 1\n";
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// Port 0 lets the system pick a free port, so a test has to ask Port() for the real one. The page
// callback needs no capture because kPage has static storage.
std::unique_ptr<app::MetricsHttpServer> serve(app::MetricsHttpOptions options = {}, const std::string& host = "127.0.0.1",
                                              app::MetricsHttpServer::Log log = {}) {
    return std::make_unique<app::MetricsHttpServer>(host, 0, [] { return kPage; }, options, std::move(log));
}

// One answer from a connection kept open: the head, then Content-Length bytes of body (none for
// HEAD); status 0 when it did not come within the time-out.
gc::test::HttpResponse readOne(int fd, std::string& pending, bool head = false, std::chrono::milliseconds timeout = 3s) {
    // Fixed once, so an answer that arrives in small parts cannot stretch the wait beyond the
    // time-out.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            // Parsed on a copy: pending changes only once the whole body is here, and then keeps
            // what follows this answer, such as the next pipelined one.
            std::string copy = pending;
            auto r = gc::test::TakeResponse(copy, head);
            const auto length = head ? 0 : std::stoul(r.Header("Content-Length"));
            // The 4 is the blank line's CR LF CR LF. With the head's end found at 120 and a
            // 21-byte page, 145 bytes must have arrived before the answer counts as whole.
            if (pending.size() >= end + 4 + length) {
                pending = copy;
                return r;
            }
        }
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A time-out and a failed poll end alike in an empty response, as do an end of stream and
        // a failed recv below, so callers only see status 0.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return {};
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return {};
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

// True when the server has closed fd (an end of stream or a reset is readable) by the deadline.
bool closedBy(int fd, Clock::time_point deadline) {
    std::string ignored;
    return gc::test::ReadUntilClosed(fd, ignored, deadline);
}

// Runs pred on the caller's thread until it holds. It is tested before the clock is looked at, so
// it runs at least once whatever the time-out, and it may run many times.
template <class Pred>
bool pollUntil(Pred pred, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        // With no descriptors to watch, poll is simply a 5 ms sleep between two tries.
        poll(nullptr, 0, 5);
    }
    return true;
}

// Owns the sockets put into it and closes them when the test's scope ends, also when a failed
// ASSERT returns early. The tests declare it after the server, so the client ends close before the
// server is destroyed.
struct Clients {
    std::vector<int> fds;
    ~Clients() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
};

}  // namespace

// Runs every case three times against one server, each time on a new connection, and ends by
// checking that the server counted them all.
TEST(MetricsHttp, AnswersByMethodPathAndFormWholeOrInPieces) {
    auto server = serve();
    struct Case {
        const char* name;
        // A std::string and not a C string, because one case carries a NUL byte that would
        // otherwise cut the request short.
        std::string request;
        int status;
        bool page;      // the body is the page (else a short text, or none for HEAD)
        bool head = false;
        // Left empty, it demands that the answer names no allowed methods; only the 405 cases fill
        // it.
        const char* allow = "";
    };
    // Each request must lead to a closed connection. The good HTTP/1.1 ones therefore say
    // Connection: close, the 404 ones use HTTP/1.0 because a 404 alone keeps an HTTP/1.1
    // connection open, and the malformed ones rely on the server closing after the error.
    const Case cases[] = {
        {"GET", "GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200, true},
        {"GET HTTP/1.0 with a query", "GET /metrics?name[]=x HTTP/1.0\r\n\r\n", 200, true},
        {"absolute form", "GET http://127.0.0.1:9464/metrics HTTP/1.1\r\nConnection: close\r\n\r\n", 200, true},
        {"an empty line first, bare LFs", "\r\nGET /metrics HTTP/1.0\nHost: a\n\n", 200, true},
        {"HTTP/1.2 as 1.1", "GET /metrics HTTP/1.2\r\nConnection: close\r\n\r\n", 200, true},
        {"HEAD", "HEAD /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", 200, false, true},
        {"another path", "GET /metricsx HTTP/1.0\r\n\r\n", 404, false},
        {"HEAD of another path", "HEAD / HTTP/1.0\r\n\r\n", 404, false, true},
        {"POST with a body", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405, false, false, "GET, HEAD"},
        {"DELETE", "DELETE /metrics HTTP/1.0\r\n\r\n", 405, false, false, "GET, HEAD"},
        {"garbage", "hello\r\n\r\n", 400, false},
        {"no version", "GET /metrics\r\n\r\n", 400, false},
        {"two blanks", "GET  /metrics HTTP/1.1\r\n\r\n", 400, false},
        {"lower-case version", "GET /metrics http/1.1\r\n\r\n", 400, false},
        {"HTTP/2.0", "GET /metrics HTTP/2.0\r\n\r\n", 505, false},
        {"folded header", "GET /metrics HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n", 400, false},
        {"header without a colon", "GET /metrics HTTP/1.1\r\nBad Header\r\n\r\n", 400, false},
        {"blank in a header name", "GET /metrics HTTP/1.1\r\nX A: 1\r\n\r\n", 400, false},
        {"NUL in a value", std::string("GET /metrics HTTP/1.1\r\nX-A: a") + '\0' + "b\r\n\r\n", 400, false},
        {"two lengths", "GET /metrics HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, false},
        {"a length that is no number", "GET /metrics HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, false},
        {"length and chunked", "GET /metrics HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         false},
    };
    for (const auto& c : cases) {
        // 0 sends the request whole. Pieces of 1 and 10 split line ends and the blank line between
        // reads, so the answer must not depend on how the bytes arrive.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{10}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            // The last argument tells the client that no body follows, whatever Content-Length
            // says.
            const auto r = HttpExchange("127.0.0.1", server->Port(), c.request, piece, 3s, c.head);
            EXPECT_EQ(r.status, c.status) << r.head;
            EXPECT_TRUE(r.closed) << "each case asks for, or earns, the end of the connection";
            EXPECT_EQ(r.Header("Allow"), c.allow);
            if (c.page) {
                EXPECT_EQ(r.body, kPage);
                EXPECT_EQ(r.Header("Content-Type"), kMetricsType);
            }
            if (c.head) {
                EXPECT_TRUE(r.body.empty());
                // Only the good HEAD is held to the page's length and type; for the 404 an empty
                // body is enough.
                if (c.status == 200) {
                    EXPECT_EQ(r.Header("Content-Length"), std::to_string(kPage.size())) << "as for GET";
                    EXPECT_EQ(r.Header("Content-Type"), kMetricsType);
                }
            } else {
                // The announced length must match the bytes received, for error texts as well as
                // for the page.
                EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
            }
            if (!c.page && !c.head) {
                EXPECT_FALSE(r.body.empty()) << "an error says what it is";
            }
        }
    }
    // 22 cases in 3 ways make 66. Refused heads count as requests too, and the three body bytes of
    // the POST must not be taken for another one.
    EXPECT_EQ(server->GetStats().requests, static_cast<std::int64_t>(std::size(cases) * 3));
}

TEST(MetricsHttp, AHeadOverTheLimitIsAnswered431AndClosed) {
    app::MetricsHttpOptions o;
    o.maxHeadBytes = 1024;
    auto server = serve(o);
    // The head is the request line and the header lines with their line ends, without the empty
    // line after them.
    const std::string line = "GET /metrics HTTP/1.0\r\n";
    // Builds a request whose head has exactly the given length. The request line takes 23 bytes,
    // and "X-Pad: " with its line end 9, so 1024 needs 992 letters of padding. The length must be
    // at least 32, or the unsigned subtraction wraps.
    const auto withHead = [&](std::size_t length) {
        const std::string header = "X-Pad: " + std::string(length - line.size() - 9, 'p') + "\r\n";
        return line + header + "\r\n";
    };
    // Guards the arithmetic above; the 2 extra bytes are the empty line, which does not count
    // towards the limit.
    ASSERT_EQ(withHead(1024).size(), 1024u + 2);
    EXPECT_EQ(HttpExchange("127.0.0.1", server->Port(), withHead(1024)).status, 200) << "at the limit";
    // One byte more than the request that was just answered with 200, so the two together pin the
    // limit exactly.
    const auto over = HttpExchange("127.0.0.1", server->Port(), withHead(1025));
    EXPECT_EQ(over.status, 431);
    EXPECT_TRUE(over.closed);
    // No end of the head at all: refused once the limit is passed, not when the client stops.
    const auto endless = HttpExchange("127.0.0.1", server->Port(), line + "X-Pad: " + std::string(4000, 'p'), 0, 3s);
    EXPECT_EQ(endless.status, 431);
    EXPECT_TRUE(endless.closed);
}

// Walks one connection through its four allowed requests: a GET, a pipelined HEAD and GET, and a
// last GET whose answer must announce the close.
TEST(MetricsHttp, KeepsAConnectionAliveUpToItsRequestLimit) {
    app::MetricsHttpOptions o;
    o.maxRequestsPerConnection = 4;
    auto server = serve(o);
    Clients c;
    const int fd = ConnectTcp("127.0.0.1", server->Port());
    ASSERT_GE(fd, 0);
    c.fds.push_back(fd);
    // Shared by all the readOne calls below: what one recv brings beyond the current answer is
    // kept here for the next call.
    std::string pending;
    // HTTP/1.1 without a Connection header, which by default asks to stay open.
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";
    // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of ending the
    // test process with SIGPIPE.
    ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    auto r = readOne(fd, pending);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    EXPECT_EQ(r.body, kPage);
    // Two requests in one write (pipelined): two answers in order, HEAD's without a body.
    const std::string two = "HEAD /metrics HTTP/1.1\r\n\r\nGET /other HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
    // Without the true, readOne would take the announced 21 bytes as a body and eat into the
    // answer to the GET behind it.
    r = readOne(fd, pending, true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(kPage.size()));
    r = readOne(fd, pending);
    // An unknown path uses up one of the four requests but does not end the connection.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    // The fourth is the last.
    ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    r = readOne(fd, pending);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(closedBy(fd, Clock::now() + 2s));
    // Nothing may follow the last answer. The string is also used again for the next connection,
    // so leftovers would spoil its first answer.
    EXPECT_TRUE(pending.empty()) << pending;

    // HTTP/1.0 stays open only when it asks.
    const int old = ConnectTcp("127.0.0.1", server->Port());
    ASSERT_GE(old, 0);
    c.fds.push_back(old);
    const std::string keep = "GET /metrics HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
    // The second round is the proof: it can only be answered if the connection really stayed open
    // after the first.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(send(old, keep.data(), keep.size(), MSG_NOSIGNAL), static_cast<ssize_t>(keep.size()));
        r = readOne(old, pending);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("Connection"), "keep-alive");
    }
}

// Holds 101 connections that never complete a request, checks that a scrape still gets its answer,
// then times how long the server lets each of them live.
TEST(MetricsHttp, IdleAndSlowClientsDoNotDelayAScrapeAndGoAtTheHeadDeadline) {
    app::MetricsHttpOptions o;
    o.headTimeout = 1000ms;
    auto server = serve(o);
    // Counted once the server exists, so its own thread is already in the number.
    const int threads = gc::test::ThreadCount();
    // 50 that send nothing, 50 that send half a request, one that sends a byte every 100 ms.
    Clients c;
    std::vector<Clock::time_point> connected;
    const std::string half = "GET /metrics HTTP/1.1\r\nHost: 127.0";
    for (int i = 0; i < 101; ++i) {
        const int fd = ConnectTcp("127.0.0.1", server->Port());
        ASSERT_GE(fd, 0) << i;
        // Each client has its own starting time, because connecting 101 of them takes a while and
        // the deadline is checked for each one separately.
        connected.push_back(Clock::now());
        c.fds.push_back(fd);
        // Clients 0 to 49 stay silent, 50 to 99 send the half request, and 100, the last, is fed
        // byte by byte further down.
        if (i >= 50 && i < 100) {
            ASSERT_EQ(send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
        }
    }
    const int loris = c.fds.back();
    // The thread count below means something only once the server has taken in all the
    // connections.
    ASSERT_TRUE(pollUntil([&] { return server->GetStats().open == 101; }));
    EXPECT_EQ(gc::test::ThreadCount(), threads) << "no thread per connection";

    const auto before = Clock::now();
    const auto scrape = HttpExchange("127.0.0.1", server->Port(), "GET /metrics HTTP/1.0\r\n\r\n", 0, 1s);
    const auto took = Clock::now() - before;
    EXPECT_EQ(scrape.status, 200);
    EXPECT_LT(took, 1s);

    // Each is closed by the server at its deadline, the trickling one too (its bytes do not move it).
    const std::string trickle = "GET /metrics HTTP/1.1\r\nX-Slow: " + std::string(100, 's');
    // The trickled text is 131 bytes long, about 13 s at one byte per 100 ms, and has no final
    // empty line. So it neither completes a head nor runs out before the 5 s limit of the loop.
    std::size_t sent = 0;
    auto nextByte = Clock::now();
    // An empty entry means that client is still open; otherwise it holds the time from connecting
    // to the close.
    std::vector<std::optional<Clock::duration>> closedAfter(c.fds.size());
    std::size_t open = c.fds.size();
    const auto giveUp = Clock::now() + 5s;
    while (open > 0 && Clock::now() < giveUp) {
        if (Clock::now() >= nextByte && !closedAfter.back() && sent < trickle.size()) {
            // The result is ignored on purpose, since the server may cut the connection between
            // the check and the send.
            send(loris, trickle.data() + sent++, 1, MSG_NOSIGNAL);
            nextByte += 100ms;
        }
        std::vector<pollfd> fds;
        // Closed clients stay in the list so that index i means the same client in fds, c.fds and
        // closedAfter; the loop below skips them.
        for (int fd : c.fds) fds.push_back({fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 10);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (closedAfter[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[256];
            // Data is not yet a close: anything the server sends first is read and dropped, and
            // only an end of stream or an error sets the time.
            if (recv(c.fds[i], buf, sizeof buf, 0) > 0) continue;
            closedAfter[i] = Clock::now() - connected[i];
            --open;
        }
    }
    for (std::size_t i = 0; i < closedAfter.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        ASSERT_TRUE(closedAfter[i].has_value()) << "still open 5 s on";
        // A little under the 1000 ms deadline, as the client's clock may start slightly after the
        // server's. The upper bound leaves room for the 10 ms polls and a busy machine.
        EXPECT_GE(*closedAfter[i], 950ms);
        EXPECT_LE(*closedAfter[i], 1750ms);
    }
    // About ten bytes fit into one second at this pace; 8 allows for some delay.
    EXPECT_GE(sent, 8u) << "the slow client kept sending until it was cut";
    EXPECT_TRUE(pollUntil([&] { return server->GetStats().open == 0; }));
    // Exactly the 101 stalled clients; the scrape, which was answered, must not be counted.
    EXPECT_EQ(server->GetStats().timedOut, 101);
}

TEST(MetricsHttp, AFullServerClosesTheConnectionWaitingLongest) {
    app::MetricsHttpOptions o;
    o.maxConnections = 8;
    // Far longer than the test runs, so a connection that closes here was closed for lack of room
    // and not by its deadline.
    o.headTimeout = 30s;
    auto server = serve(o);
    Clients c;
    for (int i = 0; i < 20; ++i) {
        const int fd = ConnectTcp("127.0.0.1", server->Port());
        ASSERT_GE(fd, 0);
        c.fds.push_back(fd);
        // Waiting for each accept before the next connect makes the order of age certain, which
        // the check of who was closed depends on.
        ASSERT_TRUE(pollUntil([&] { return server->GetStats().accepted == i + 1; })) << "in order of arrival";
    }
    const auto before = Clock::now();
    const auto scrape = HttpExchange("127.0.0.1", server->Port(), "GET /metrics HTTP/1.0\r\n\r\n", 0, 1s);
    EXPECT_EQ(scrape.status, 200);
    EXPECT_LT(Clock::now() - before, 1s);
    // 20 clients and the scrape through 8 places: the 13 oldest clients went, the 7 newest stay.
    EXPECT_EQ(server->GetStats().evicted, 13);
    for (int i = 0; i < 13; ++i) EXPECT_TRUE(closedBy(c.fds[static_cast<std::size_t>(i)], Clock::now() + 2s)) << i;
    for (int i = 13; i < 20; ++i) {
        pollfd p{c.fds[static_cast<std::size_t>(i)], POLLIN, 0};
        // A poll that returns 0 at once means neither data nor a close is waiting on the socket.
        EXPECT_EQ(poll(&p, 1, 0), 0) << i << " is still open";
    }
    // Room was made by closing old connections; no newcomer was turned away.
    EXPECT_EQ(server->GetStats().refused, 0);
}

TEST(MetricsHttp, ThousandsOfIdleClientsDoNotDelayAScrape) {
    auto server = serve();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // This process holds both ends: its clients, and the server's side of those it keeps.
    const auto room = static_cast<std::int64_t>(limit.rlim_cur) - static_cast<std::int64_t>(server->MaxConnections()) - 100;
    // With a descriptor limit of 4096 and, for example, 1000 places in the server, 2996 clients
    // are opened. The clamp turns a negative room into 0 before the cast, which would otherwise
    // make it a huge count.
    const std::size_t n = static_cast<std::size_t>(std::clamp<std::int64_t>(room, 0, 3000));
    ASSERT_GE(n, server->MaxConnections() / 2) << "descriptor limit " << limit.rlim_cur;
    const int threads = gc::test::ThreadCount();
    Clients c;
    for (std::size_t i = 0; i < n; ++i) {
        const int fd = ConnectTcp("127.0.0.1", server->Port());
        ASSERT_GE(fd, 0) << i;
        c.fds.push_back(fd);
    }
    // Waits until the server has worked through the whole listen queue, so that the scrape is
    // measured against the full load.
    ASSERT_TRUE(pollUntil([&] { return server->GetStats().accepted == static_cast<std::int64_t>(n); }, 10s));
    EXPECT_EQ(gc::test::ThreadCount(), threads);
    // When there are more clients than places, accepted goes on rising while open has to stay
    // within the limit.
    EXPECT_LE(server->GetStats().open, static_cast<std::int64_t>(server->MaxConnections()));
    const auto before = Clock::now();
    const auto scrape = HttpExchange("127.0.0.1", server->Port(), "GET /metrics HTTP/1.0\r\n\r\n", 0, 1s);
    EXPECT_EQ(scrape.status, 200) << n << " idle clients";
    EXPECT_LT(Clock::now() - before, 1s);
}

// Opens many connections and sends a request on each before reading a single answer, then requires
// the complete page from every one.
TEST(MetricsHttp, ParallelScrapesUpToTheLimitAreAllAnswered) {
    auto server = serve();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const auto room = static_cast<std::int64_t>(limit.rlim_cur) / 2 - 100;
    // Both ends of a connection live in this process, so only half the descriptor limit is usable,
    // less 100 in reserve: a limit of 1024 gives 412 clients. The server's own maximum caps the
    // number too, so that no scrape is evicted.
    const std::size_t n = std::min<std::size_t>({1000, server->MaxConnections(), static_cast<std::size_t>(std::max<std::int64_t>(room, 0))});
    ASSERT_GE(n, 100u);
    Clients c;
    const std::string get = "GET /metrics HTTP/1.0\r\n\r\n";
    for (std::size_t i = 0; i < n; ++i) {
        const int fd = ConnectTcp("127.0.0.1", server->Port());
        ASSERT_GE(fd, 0) << i;
        c.fds.push_back(fd);
        ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    }
    int answered = 0;
    for (int fd : c.fds) {
        std::string all;
        // The requests are HTTP/1.0 without keep-alive, so the server's close marks the end of the
        // answer. Each client gets a fresh 5 s.
        ASSERT_TRUE(gc::test::ReadUntilClosed(fd, all, Clock::now() + 5s));
        const auto r = gc::test::TakeResponse(all);
        // Adds 1 only when both the status and the whole body are right.
        answered += r.status == 200 && r.body == kPage;
    }
    EXPECT_EQ(answered, static_cast<int>(n));
}

TEST(MetricsHttp, AFailedAcceptIsRetriedAndTheScrapeStillGetsThrough) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan probes memory through a pipe of its own before it reports; with no descriptor left
    // to the process that probe fails and every virtual call of the server's thread reads as one
    // on an invalid object. The debug and tsan builds run this test.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors that this test takes from the process";
#endif
    // The log callback can run on the server's thread while the test reads the lines, hence the
    // lock. Both are declared before the server so that they outlive it.
    std::mutex mu;
    std::vector<std::string> lines;
    app::MetricsHttpOptions o;
    // Short enough for the three failures awaited below to fit easily into their 2 s.
    o.acceptRetryDelay = 50ms;
    auto server = serve(o, "127.0.0.1", [&](const std::string& line) {
        std::lock_guard lock(mu);
        lines.push_back(line);
    });
    // The client's socket first; then no descriptor is left to this process, so the server's
    // accept fails (EMFILE) while the connection waits in the listen queue.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // open returns the lowest unused number, so opening and closing a file at once tells which
    // number the next descriptor would get.
    const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The limit is one above the highest number allowed. If 0 to 8 are in use, the lowest free is
    // 9, and a limit of 9 forbids it while the descriptors already open keep working.
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection in the listen queue without an accept. The result is
    // only stored here, because an ASSERT would return with the lowered limit still in force.
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Three failures show that the server goes on trying and does not give up after the first.
    const bool failed = pollUntil([&] { return server->GetStats().acceptFailures >= 3; }, 2s);
    // The limit applies to the whole process, so it is restored before any check that can leave
    // the test.
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(failed) << "the accept did not fail: the test did not test";
    const auto before = Clock::now();
    const std::string get = "GET /metrics HTTP/1.0\r\n\r\n";
    // The same connection that waited through the failures now sends its request, so an answer
    // proves that a later accept picked it up.
    ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    std::string all;
    EXPECT_TRUE(gc::test::ReadUntilClosed(fd, all, Clock::now() + 1s));
    close(fd);
    EXPECT_LT(Clock::now() - before, 1s);
    EXPECT_EQ(gc::test::TakeResponse(all).status, 200);
    std::lock_guard lock(mu);
    // At least three accepts failed, yet only the first of the streak may be logged.
    ASSERT_EQ(lines.size(), 2u) << "one line for the streak of failures, one when it ends";
    EXPECT_EQ(lines[0], "metrics server: accept failed: Too many open files; trying again every 50 ms");
    EXPECT_EQ(lines[1], "metrics server: accepting again");
}

// The same page and status as over IPv4, with the server bound to the IPv6 loopback address.
TEST(MetricsHttp, ServesOverIpv6) {
    if (!gc::test::HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
    auto server = serve({}, "::1");
    const auto r = HttpExchange("::1", server->Port(), "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kPage);
}

TEST(MetricsHttp, APageThatThrowsIsAnswered500) {
    // Atomic because the callback that counts may run on the server's thread.
    std::atomic<int> said{0};
    auto server = std::make_unique<app::MetricsHttpServer>(
        "127.0.0.1", 0, []() -> std::string { throw std::runtime_error("no snapshot"); }, app::MetricsHttpOptions{},
        [&](const std::string& line) {
            // Only the exact line with the exception's own text counts, so the message must carry
            // what() through.
            if (line == "metrics server: the page failed: no snapshot") said.fetch_add(1);
        });
    const auto r = HttpExchange("127.0.0.1", server->Port(), "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.status, 500);
    // The request is HTTP/1.1 and does not ask for a close, so it is the 500 itself that ends the
    // connection.
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(said.load(), 1);
    // A second request on a new connection shows that the exception did not stop the server.
    EXPECT_EQ(HttpExchange("127.0.0.1", server->Port(), "GET /metrics HTTP/1.0\r\n\r\n").status, 500) << "and goes on";
}
