// Long fault runs against one channel: a gateway that drops every connection right after the
// handshake, a thousand times over; heartbeats after every reconnect; and a gateway that sends
// its close notice and hangs up at once. Each is its own gtest case (and so its own CTest test).
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "Assets/script/Net/Kcp/KcpChannel.h"
#include "Tools/gateway-sim/gateway_sim.hpp"
#include "tests/support/gateway.hpp"
#include "tests/net/net_test_util.hpp"
#include "tests/reliability/reliability_util.hpp"

using namespace std::chrono_literals;
using nettest::Clock;

namespace {

constexpr int32_t kServerId = 40372;
const std::string kDisconnect = "on kcp socket disconnect...";
const std::string kSuccess = "tcp connect success..";
const std::string kSocketClosed = "close connection layer....127.0.0.1";

class ReconnectRuns : public nettest::NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        KcpChannel::OnLongTimeNoMsgCall.Reset();
        Base::Debuger::saveLogCout.store(100000);
        reltest::WarmRuntime();
        // The first line opens the day's log file, which stays open.
        Base::Debuger::Log("reconnect run");
        reltest::LineRecord::Clear();
    }
    void TearDown() override {
        Base::Debuger::saveLogCout.store(5000);
        NetFixture::TearDown();
    }

    static uint64_t Syns(const gcsim::GatewaySim& sim) { return sim.Counters().Received(gcsim::kind::SYN); }

    reltest::LineRecord record;
};

}  // namespace

// The gateway accepts every handshake and drops the connection at once. The channel must
// reconnect each time, forever: every success restores its retries, so it never gives up. After
// 1000 cycles the process holds no more descriptors or threads than before, its memory has not
// grown by more than a small bound, and every cycle left its log lines (in the queue and in the
// day's file).
TEST_F(ReconnectRuns, ThousandDropsAndReconnects) {
    constexpr uint64_t kCycles = 1000;
    gcsim::SimOptions o;
    o.scenario = gcsim::Scenario::Drop;
    o.afterSeconds = 0.0;
    gc::test::RunningSim sim(o);
    const int fds = gc::test::OpenFdCount();
    const int threads = gc::test::ThreadCount();

    auto channel = std::make_shared<KcpChannel>(kServerId);
    auto connect = channel->Connect("127.0.0.1", sim.Port());
    ASSERT_TRUE(gc::test::PumpUntil([&] { return connect.IsCompleted(); }, 20s));
    EXPECT_TRUE(connect.Result());
    const int64_t netId = channel->NetId();
    EXPECT_NE(netId, 0);

    // Memory is measured once the run is under way (buffers, caches and the runtime's first
    // allocations are in place) and again at the end.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return Syns(sim) >= 50; }, 60s)) << "the channel stopped reconnecting";
    const int64_t rssStart = reltest::ResidentBytes();
    const int64_t heapStart = reltest::LiveHeapBytes();

    int maxFds = 0;
    int maxThreads = 0;
    const auto t0 = Clock::now();
    const bool done = gc::test::PumpUntil(
        [&] {
            maxFds = std::max(maxFds, gc::test::OpenFdCount());
            maxThreads = std::max(maxThreads, gc::test::ThreadCount());
            return Syns(sim) >= kCycles + 1;
        },
        20min);
    ASSERT_TRUE(done) << "the channel stopped reconnecting after " << Syns(sim) << " handshakes";
    const auto took = Clock::now() - t0;
    // Each cycle waits the 100 ms reconnect delay first.
    EXPECT_GE(took, (kCycles - 50) * 100ms);

    // While cycling: a connection at a time (the client's socket and the gateway's end of it,
    // plus one closing), never a pile-up.
    EXPECT_LE(maxFds, fds + 6) << "descriptors grew while cycling";
    EXPECT_LE(maxThreads, threads) << "threads grew while cycling";

    channel->Close();
    ASSERT_TRUE(gc::test::PumpUntil(
        [&] {
            const auto k = sim.Counters();
            return k.connectionsClosed == k.connectionsAccepted;
        },
        10s));
    gc::test::PumpFor(200ms);
    const int64_t rssEnd = reltest::ResidentBytes();
    const int64_t heapEnd = reltest::LiveHeapBytes();
    const auto k = sim.Counters();
    sim.Stop();
    EXPECT_TRUE(gc::test::PumpUntil([&] { return gc::test::OpenFdCount() <= fds; }, 5s))
        << "descriptors before " << fds << ", after:\n" << reltest::DescribeFds();
    EXPECT_LE(gc::test::ThreadCount(), threads);

    // A leaked socket holds at least its 10 KiB read buffer and a pipe block; 950 of them would
    // be well over these bounds. What may grow legitimately: the console's line queue and the
    // simulator's connection records.
    EXPECT_LT(heapEnd - heapStart, 8 << 20) << "live heap " << heapStart << " -> " << heapEnd;
    if (reltest::kResidentMemoryIsMeaningful) {
        EXPECT_LT(rssEnd - rssStart, 32 << 20) << "resident " << rssStart << " -> " << rssEnd;
    }

    // Every attempt logged its outcome (but the one that the close may have cut short, which
    // logs nothing), every connected socket its loss, every socket its close.
    const int successes = reltest::LineRecord::Exactly(kSuccess);
    const int failures = reltest::LineRecord::Starting("connect server failed");
    EXPECT_EQ(k.Received(gcsim::kind::SYN), k.connectionsAccepted);
    EXPECT_GE(static_cast<uint64_t>(successes + failures) + 1, k.connectionsAccepted);
    EXPECT_LE(static_cast<uint64_t>(successes + failures), k.connectionsAccepted);
    EXPECT_LE(failures, 20) << "a dropped connection is normally noticed after its handshake";
    // One reconnect per lost link; the last link may still have been in service at the close.
    const int disconnects = reltest::LineRecord::Exactly(kDisconnect);
    EXPECT_GE(disconnects, successes - 1) << "one reconnect per lost link";
    EXPECT_LE(disconnects, successes);
    std::printf("cycles: %d successes, %d failed attempts, %d disconnects in %.1f s; live heap %+lld bytes, "
                "resident %+lld bytes\n",
                successes, failures, disconnects, std::chrono::duration<double>(took).count(),
                static_cast<long long>(heapEnd - heapStart), static_cast<long long>(rssEnd - rssStart));
    EXPECT_EQ(reltest::LineRecord::Exactly(kSocketClosed), static_cast<int>(k.connectionsAccepted));
    // Every reconnect resumed the first net id.
    for (const auto& c : k.connections) EXPECT_EQ(c.synNetId, c.id == 1 ? 0 : netId) << "connection " << c.id;

    const std::string files = reltest::LogFilesText();
    EXPECT_EQ(reltest::CountOccurrences(files, kDisconnect), disconnects);
    EXPECT_EQ(reltest::CountOccurrences(files, kSuccess), successes);
    EXPECT_EQ(reltest::CountOccurrences(files, kSocketClosed), static_cast<int>(k.connectionsAccepted));
}

// Every connection after a reconnect is served with heartbeats again: the first three are
// dropped a while after their first heartbeat, the fourth stays.
TEST_F(ReconnectRuns, HeartbeatsResumeAfterEveryReconnect) {
    gcsim::SimOptions o;
    o.scenario = gcsim::Scenario::Drop;
    o.afterSeconds = 4.5;  // the first heartbeat goes out about 3 s after the handshake
    o.afterCount = 3;
    gc::test::RunningSim sim(o);
    auto channel = std::make_shared<KcpChannel>(kServerId);
    auto connect = channel->Connect("127.0.0.1", sim.Port());
    ASSERT_TRUE(gc::test::PumpUntil([&] { return connect.IsCompleted(); }, 10s));
    ASSERT_TRUE(connect.Result());
    ASSERT_TRUE(gc::test::PumpUntil(
        [&] {
            const auto k = sim.Counters();
            return k.connections.size() == 4 && k.connections[3].heartbeatsEchoed >= 1;
        },
        60s));
    // The simulator counts an echo before it sends it: give the client time to log the last one.
    gc::test::PumpUntil([] { return reltest::LineRecord::Starting("heartbeat latency:") >= 4; }, 5s);
    const auto k = sim.Counters();
    for (const auto& c : k.connections) EXPECT_GE(c.heartbeatsEchoed, 1u) << "connection " << c.id;
    EXPECT_EQ(reltest::LineRecord::Exactly(kDisconnect), 3);
    EXPECT_GE(reltest::LineRecord::Starting("heartbeat latency:"), 4);
    EXPECT_EQ(reltest::LineRecord::Starting("heartbeat timeout:"), 0);
    // A new socket starts its heart ids afresh.
    EXPECT_GE(reltest::LineRecord::Exactly("received heartbeat... 2"), 4);
    channel->Close();
}

// A gateway that ends the link the usual way for a server: its close notice, then it hangs up at
// once, either together with its handshake reply or later in the link's life. The notice is in
// the client's hands before the end of the stream is, so the channel must treat it as the
// server's close (and not reconnect), however the two race inside the client.
TEST_F(ReconnectRuns, CloseNoticeFollowedByHangUpIsAServerClose) {
    struct Case {
        uint8_t notice;
        bool withReply;  // in the same write as the ACK, else 200 ms later
    };
    const std::vector<Case> cases{{gcsim::kind::CLOSE, true},
                                  {gcsim::kind::NO_INNER_SERVER, true},
                                  {gcsim::kind::CLOSE, false},
                                  {gcsim::kind::NO_INNER_SERVER, false}};
    for (const Case& k : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << "notice " << int(k.notice) << (k.withReply ? " with the reply" : " later")
                                            << ", round " << round);
            reltest::LineRecord::Clear();
            nettest::RawPeer peer;
            peer.Serve(
                [k](nettest::RawConn& c) {
                    if (!c.ReadFrame()) return;
                    const nettest::Bytes ack = nettest::Frame(gcsim::kind::ACK, 7, 0);
                    const nettest::Bytes notice = nettest::Frame(k.notice, 7, 0);
                    if (k.withReply) {
                        c.SendAll(nettest::Concat(ack, notice));
                    } else {
                        c.SendAll(ack);
                        std::this_thread::sleep_for(200ms);  // the peer's own pacing, not a wait for the client
                        c.SendAll(notice);
                    }
                    c.Close();
                },
                3);
            auto channel = std::make_shared<KcpChannel>(kServerId);
            auto connect = channel->Connect("127.0.0.1", peer.Port());
            ASSERT_TRUE(gc::test::PumpUntil([&] { return connect.IsCompleted(); }, 10s));
            EXPECT_TRUE(connect.Result());
            gc::test::PumpUntil([&] { return channel->IsClose() || peer.accepted.load() > 1; }, 3s);
            gc::test::PumpFor(300ms);
            EXPECT_TRUE(channel->IsClose()) << "the channel did not take the notice as a close by the server";
            EXPECT_EQ(peer.accepted.load(), 1) << "the channel reconnected after the server's close";
            EXPECT_EQ(reltest::LineRecord::Exactly("server disconnected...."), 1);
            channel->Close();
            peer.Stop();
        }
    }
}

// Signals that interrupt the main thread (a handler installed by the program, or a fuzzer's
// alarm) make its readability polls fail with EINTR. That is no sign of a closed link: the link
// must stay up while the main thread is interrupted over and over.
namespace {
std::atomic<int> g_interrupts{0};
void OnInterrupt(int) { g_interrupts.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

TEST_F(ReconnectRuns, InterruptedPollsDoNotCloseTheLink) {
    gc::test::RunningSim sim;
    auto channel = std::make_shared<KcpChannel>(kServerId);
    auto connect = channel->Connect("127.0.0.1", sim.Port());
    ASSERT_TRUE(gc::test::PumpUntil([&] { return connect.IsCompleted(); }, 10s));
    ASSERT_TRUE(connect.Result());

    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t mainThread = ::pthread_self();
    std::atomic<bool> stop{false};
    std::thread interrupter([&] {
        while (!stop.load()) {
            ::pthread_kill(mainThread, SIGUSR1);
            std::this_thread::sleep_for(200us);  // the interruption rate, not a wait for anything
        }
    });

    // Echoed messages keep the socket reader (and with it its poll) busy on the main thread.
    const std::vector<uint8_t> body{'e', 'i', 'n', 't', 'r'};
    const auto until = Clock::now() + 2s;
    while (Clock::now() < until && reltest::LineRecord::Exactly(kDisconnect) == 0) {
        channel->Output(body);
        gc::test::PumpFor(2ms);
    }
    stop.store(true);
    interrupter.join();
    gc::test::PumpFor(100ms);
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(g_interrupts.load(), 100);
    EXPECT_GT(sim.Counters().messagesEchoed, 100u);
    EXPECT_EQ(reltest::LineRecord::Exactly(kDisconnect), 0) << "an interrupted poll was taken for a closed link";
    EXPECT_EQ(sim.Counters().connectionsAccepted, 1u);
    channel->Close();
}
