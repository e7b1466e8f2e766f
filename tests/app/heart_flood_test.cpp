// The gateway-console executable, headless, against a peer that floods it with HEART frames that
// answer nothing: the console's memory stays flat and it still quits at once on SIGTERM.
//
// The flood runs for GC_FLOOD_SECONDS seconds (default 6) after a warm-up; a long run by hand:
//   GC_FLOOD_SECONDS=300 test_app_e2e --gtest_filter='HeartFlood.*'
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Engine/platform/process.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using Bytes = std::vector<uint8_t>;

void putBE(Bytes& out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes frame(uint8_t flag, int64_t netId, int32_t heartId) {
    Bytes body;
    putBE(body, static_cast<uint32_t>(heartId), 4);
    body.resize(30, 0);
    Bytes out;
    putBE(out, 13 + body.size(), 4);
    out.push_back(flag);
    putBE(out, static_cast<uint64_t>(netId), 8);
    putBE(out, 0, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

constexpr uint8_t kAck = 31, kHeart = 39;
constexpr int64_t kNetId = 5;

// A gateway on 127.0.0.1 that accepts one client, answers its SYN with ACK and then sends
// `rate` HEART frames a second: half with a heart id the client never sent, half with another
// net id. What the client sends is read and dropped. The sending blocks when the client reads
// slower than that (TCP's flow control), so `sent` counts what the client had to take.
class FloodPeer {
public:
    explicit FloodPeer(int rate) : rate_(rate) {
        listen_ = gc::test::ListenOnLoopback(4, port_, "flood peer");
        thread_ = std::thread([this] { run(); });
    }
    ~FloodPeer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    uint16_t Port() const { return port_; }
    std::atomic<int64_t> sent{0};

private:
    // Waits for `events` on fd in 20 ms steps until the peer is stopped; false then.
    bool wait(int fd, short events) {
        while (!stop_) {
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    bool sendAll(int fd, const uint8_t* data, std::size_t n) {
        while (n > 0) {
            if (!wait(fd, POLLOUT)) return false;
            const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (w <= 0) return false;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    void drain(int fd) {
        uint8_t buf[4096];
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    void run() {
        if (!wait(listen_, POLLIN)) return;
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        uint8_t syn[17];
        std::size_t got = 0;
        while (got < sizeof syn && wait(fd, POLLIN)) {
            const ssize_t r = ::recv(fd, syn + got, sizeof syn - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        Bytes ack;
        putBE(ack, 13, 4);
        ack.push_back(kAck);
        putBE(ack, kNetId, 8);
        putBE(ack, 0, 4);
        if (got == sizeof syn && sendAll(fd, ack.data(), ack.size())) {
            // One batch per 10 ms.
            const int perBatch = std::max(2, rate_ / 100);
            Bytes batch;
            for (int i = 0; i < perBatch; ++i) {
                const Bytes f = i % 2 == 0 ? frame(kHeart, kNetId, 777777) : frame(kHeart, kNetId + 1, 2);
                batch.insert(batch.end(), f.begin(), f.end());
            }
            const auto start = Clock::now();
            for (int64_t n = 0; !stop_; ++n) {
                if (!sendAll(fd, batch.data(), batch.size())) break;
                sent += perBatch;
                drain(fd);
                std::this_thread::sleep_until(start + (n + 1) * 10ms);
            }
        }
        ::close(fd);
    }

    const int rate_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Resident set of a process in kB, from /proc; -1 when it is gone.
long rssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kb = -1;
            in >> kb;
            return kb;
        }
        in.ignore(4096, '\n');
    }
    return -1;
}

// Under a sanitizer the flood still runs (its threads and the close are checked), but resident
// memory is the tool's: AddressSanitizer keeps freed blocks aside and records every allocation's
// stack, ThreadSanitizer keeps shadow and history, and both grow with the traffic for minutes
// (6 to 11 MB in 6 s here, against 1.6 to 2 MB without).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

int floodSeconds() {
    const char* v = std::getenv("GC_FLOOD_SECONDS");
    const int s = v ? std::atoi(v) : 0;
    return s > 0 ? s : 6;
}

}  // namespace

// The console logs "received heartbeat..." for every frame (before any check of its net id),
// and the echo of an id it does not await is recorded as stale; both must be held in bounded
// records. Both output modes, since each keeps its own queue of what it prints.
TEST(HeartFlood, MemoryStaysFlatAndSigtermIsAnsweredAtOnce) {
    for (const bool jsonl : {false, true}) {
        SCOPED_TRACE(jsonl ? "--jsonl" : "text");
        gc::test::TempDir dir;
        FloodPeer peer(20000);
        std::vector<std::string> args{"--headless", "--connect", "SEA", "--endpoint",
                                      "SEA=127.0.0.1:" + std::to_string(peer.Port()), "--reachability", "lan",
                                      "--data-dir", dir.Str()};
        if (jsonl) args.push_back("--jsonl");
        eng::ChildProcess p(GC_CONSOLE_EXE, args);
        p.Start();
        // Warm-up: the link is up and the flood flows, and the bounded records (the monitor's
        // timeline, the queues, the window's list) have filled.
        const auto deadline = Clock::now() + 15s;
        while (peer.sent.load() == 0 && Clock::now() < deadline && !p.WaitForExit(50ms)) {
        }
        ASSERT_GT(peer.sent.load(), 0) << p.StandardOutput() << p.StandardError();
        p.WaitForExit(3s);
        ASSERT_FALSE(p.HasExited()) << p.StandardError();
        const long before = rssKb(p.Pid());
        const int64_t sentBefore = peer.sent.load();
        p.WaitForExit(std::chrono::seconds(floodSeconds()));
        ASSERT_FALSE(p.HasExited()) << p.StandardError();
        const long after = rssKb(p.Pid());
        const int64_t frames = peer.sent.load() - sentBefore;
        if (kMeasureMemory) {
            EXPECT_GT(frames, 5000 * floodSeconds()) << "the console took too few frames for the measure to mean much";
            EXPECT_LT(after - before, 5 * 1024) << "RSS " << before << " kB -> " << after << " kB over " << frames << " frames";
        }

        const auto t0 = Clock::now();
        ::kill(p.Pid(), SIGTERM);
        ASSERT_TRUE(p.WaitForExit(10s));
        const auto took = Clock::now() - t0;
        EXPECT_EQ(p.ExitCode(), 0) << p.StandardError();
        EXPECT_EQ(p.StandardError().find("Sanitizer"), std::string::npos) << p.StandardError();
        EXPECT_LT(took, 1s) << "SIGTERM under the flood";
        EXPECT_NE(p.StandardOutput().find(jsonl ? "received heartbeat... 777777\"" : "received heartbeat... 777777\n"),
                  std::string::npos);
    }
}
