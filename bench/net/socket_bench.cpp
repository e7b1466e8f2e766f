// The gateway socket on loopback against the in-process simulator, each beside a raw TCP
// reference in the same run:
//   - the heartbeat round trip the socket reports (send on a worker, echo through the I/O thread,
//     the main-thread reader and the pool receive loop) against a blocking ping-pong of the same
//     47-byte frame;
//   - connect plus handshake against a raw connect plus one SYN/ACK round trip.
// Times are manual (the measured round trip only); the p50_us counter is the median sample.
// The benchmark thread is the main thread and pumps the main-thread queue while it waits.
// One more row to read beside it: the raw ping-pong paced like the heartbeats (each check and
// each read of the socket's reader ends with a 1 ms readability poll, so heartbeats go out about
// 2 ms apart and meet a peer that has gone idle, while the plain raw ping-pong runs back to
// back). How true the reported round trip is: heartbeat_accuracy_bench.cpp.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Net/Kcp/KcpTcpClientSocket.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/log.hpp"
#include "Engine/core/network.hpp"
#include "Engine/runtime/async.hpp"
#include "Engine/runtime/executor.hpp"
#include "Tools/gateway-sim/gateway_sim.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

void putBE(Bytes& out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes frame(uint8_t flag, int64_t netId, int32_t serverId, const Bytes& body = {}) {
    Bytes out;
    putBE(out, 13 + body.size(), 4);
    out.push_back(flag);
    putBE(out, static_cast<uint64_t>(netId), 8);
    putBE(out, static_cast<uint32_t>(serverId), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

int rawConnect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    return fd;
}

void sendAll(int fd, const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send");
        off += static_cast<std::size_t>(n);
    }
}

void recvExact(int fd, uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, p + got, n - got, 0);
        if (r <= 0) throw std::runtime_error("recv");
        got += static_cast<std::size_t>(r);
    }
}

void reportMedian(benchmark::State& state, std::vector<double>& samplesUs) {
    if (samplesUs.empty()) return;
    std::sort(samplesUs.begin(), samplesUs.end());
    state.counters["p50_us"] = samplesUs[samplesUs.size() / 2];
    state.counters["p90_us"] = samplesUs[samplesUs.size() * 9 / 10];
}

gcsim::GatewaySim& sim() {
    static gcsim::GatewaySim* s = [] {
        auto* g = new gcsim::GatewaySim();
        g->Start();
        return g;
    }();
    return *s;
}

// ---- heartbeat round trip ----

// Blocks in a readability poll of 1 ms on a socket that stays quiet, as the socket's reader and
// each heartbeat check do.
void quietPoll(int fd) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 1);
}

// pollsBefore: readability polls of 1 ms before each exchange (0: back to back).
void rawPingPong(benchmark::State& state, int pollsBefore) {
    const int fd = rawConnect(sim().Port());
    sendAll(fd, frame(16, 0, 40372));
    uint8_t ack[17];
    recvExact(fd, ack, sizeof ack);
    int64_t netId = 0;
    for (int i = 0; i < 8; ++i) netId = (netId << 8) | ack[5 + i];
    Bytes body(30, 0);
    body[3] = 2;
    const Bytes heart = frame(39, netId, 40372, body);
    std::vector<uint8_t> echo(heart.size());
    std::vector<double> samples;
    for (auto _ : state) {
        for (int i = 0; i < pollsBefore; ++i) quietPoll(fd);
        const auto t0 = Clock::now();
        sendAll(fd, heart);
        recvExact(fd, echo.data(), echo.size());
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(s);
        samples.push_back(s * 1e6);
    }
    ::close(fd);
    reportMedian(state, samples);
}

void BM_RawTcpPingPong(benchmark::State& state) { rawPingPong(state, 0); }
BENCHMARK(BM_RawTcpPingPong)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RawTcpPingPongPaced(benchmark::State& state) { rawPingPong(state, 2); }
BENCHMARK(BM_RawTcpPingPongPaced)->UseManualTime()->Unit(benchmark::kMicrosecond);

void heartbeatLatency(benchmark::State& state) {
    auto socket = std::make_shared<KcpTcpClientSocket>(40372);
    auto connect = socket->Connect("127.0.0.1", sim().Port(), 0, 3.0f, {});
    if (!eng::PumpUntilDone(connect, std::chrono::seconds(5)) || !connect.Result()->isSuccess) {
        state.SkipWithError("connect failed");
        return;
    }
    eng::FireAndForget(socket->StartRecv([](std::span<const uint8_t>) {},
                                         [](std::shared_ptr<AKcpSocket>, bool) { return eng::CompletedTask(); }));
    std::vector<double> samples;
    const auto start = Clock::now();
    for (auto _ : state) {
        const auto heartbeats = [] { return Monitor::LinkMonitor::Get().Snapshot().heartbeat; };
        const int64_t before = heartbeats().count;
        auto check = socket->HeartCheckImmediate(true);
        if (!eng::PumpMainUntil([&] { return heartbeats().count > before; }, std::chrono::seconds(3))) {
            state.SkipWithError("no echo");
            break;
        }
        const double ms = heartbeats().last;
        state.SetIterationTime(ms / 1000.0);
        samples.push_back(ms * 1000.0);
    }
    const double wallUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    socket->Close(false);
    eng::PumpMainUntil([] { return false; }, std::chrono::milliseconds(50));
    // How far apart the heartbeats went out (the pace that BM_RawTcpPingPongPaced copies).
    if (!samples.empty()) state.counters["pace_us"] = wallUs / static_cast<double>(samples.size());
    reportMedian(state, samples);
}

void BM_SocketHeartbeatLatency(benchmark::State& state) { heartbeatLatency(state); }
// A fixed count: sized by the manual time (tens of microseconds a sample), Google Benchmark would
// ask for thousands of heartbeats, each waiting out the socket's readability polls (several
// milliseconds apart), and one repetition would take minutes.
BENCHMARK(BM_SocketHeartbeatLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

// ---- connect plus handshake ----

void BM_RawConnectAndHandshake(benchmark::State& state) {
    std::vector<double> samples;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const int fd = rawConnect(sim().Port());
        sendAll(fd, frame(16, 0, 40372));
        uint8_t ack[17];
        recvExact(fd, ack, sizeof ack);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        ::close(fd);
        state.SetIterationTime(s);
        samples.push_back(s * 1e6);
    }
    reportMedian(state, samples);
}
BENCHMARK(BM_RawConnectAndHandshake)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

void socketConnectAndHandshake(benchmark::State& state) {
    std::vector<double> samples;
    for (auto _ : state) {
        auto socket = std::make_shared<KcpTcpClientSocket>(40372);
        const auto t0 = Clock::now();
        auto connect = socket->Connect("127.0.0.1", sim().Port(), 0, 3.0f, {});
        if (!eng::PumpUntilDone(connect, std::chrono::seconds(5)) || !connect.Result()->isSuccess) {
            state.SkipWithError("connect failed");
            break;
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        socket->Close(false);
        state.SetIterationTime(s);
        samples.push_back(s * 1e6);
    }
    eng::PumpMainUntil([] { return false; }, std::chrono::milliseconds(50));
    reportMedian(state, samples);
}

void BM_SocketConnectAndHandshake(benchmark::State& state) { socketConnectAndHandshake(state); }
BENCHMARK(BM_SocketConnectAndHandshake)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace
