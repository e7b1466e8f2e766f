// The TCP gateway socket over real loopback TCP: every outcome of Connect, the receive loop and
// its dispatch, each cause of a close and the owner's notices, faults of the peer, the heartbeat
// on the wire, and what a closed socket leaves behind.
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Net/Kcp/KcpTcpClientSocket.h"
#include "Engine/runtime/async.hpp"
#include "Engine/runtime/executor.hpp"
#include "Engine/runtime/io.hpp"
#include "Tools/gateway-sim/gateway_sim.hpp"
#include "tests/net/net_test_util.hpp"
#include "tests/support/gateway.hpp"

using namespace std::chrono_literals;
using nettest::Bytes;
using nettest::Clock;
using nettest::Frame;
using nettest::Level;
using nettest::RawConn;
using nettest::RawPeer;

namespace {

constexpr int32_t kServerId = 40372;
constexpr int64_t kGivenNetId = 77;

struct Outcome {
    std::shared_ptr<ConnectResult> result;
    std::chrono::milliseconds elapsed{0};
    bool closedSeenWhileConnecting = false;
};

// What the owner's callbacks saw; any thread.
struct Owner {
    std::mutex mutex;
    std::vector<bool> closes;
    std::vector<Bytes> messages;

    std::size_t Closes() {
        std::lock_guard lock(mutex);
        return closes.size();
    }
    std::optional<bool> FirstClose() {
        std::lock_guard lock(mutex);
        if (closes.empty()) return std::nullopt;
        return closes.front();
    }
    std::vector<Bytes> Messages() {
        std::lock_guard lock(mutex);
        return messages;
    }
};

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

class TcpSocket : public nettest::NetFixture {
protected:
    void TearDown() override {
        AKcpSocket::SetDnsLookup(nullptr);
        NetFixture::TearDown();
    }

    static std::shared_ptr<KcpTcpClientSocket> NewSocket() { return std::make_shared<KcpTcpClientSocket>(kServerId); }

    // Runs Connect on the main thread and pumps until it ends.
    static Outcome RunConnect(const std::shared_ptr<KcpTcpClientSocket>& s, uint16_t port, float timeout,
                              eng::CancellationToken token = {}, const std::string& host = "127.0.0.1") {
        Outcome o;
        const auto t0 = Clock::now();
        auto task = s->Connect(host, port, kGivenNetId, timeout, token);
        const bool done = gc::test::PumpUntil(
            [&] {
                if (task.IsCompleted()) return true;
                if (s->IsClose()) o.closedSeenWhileConnecting = true;
                return false;
            },
            std::chrono::milliseconds(static_cast<int>(timeout * 1000)) + 10s);
        EXPECT_TRUE(done) << "Connect did not end";
        o.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        if (done) o.result = task.Result();
        return o;
    }

    static int CloseLines() { return Count("close connection layer....127.0.0.1"); }

    // Starts the receive loop with callbacks that record into `owner`.
    static void Start(const std::shared_ptr<KcpTcpClientSocket>& s, const std::shared_ptr<Owner>& owner) {
        eng::FireAndForget(s->StartRecv(
            [owner](std::span<const uint8_t> data) {
                std::lock_guard lock(owner->mutex);
                owner->messages.emplace_back(data.begin(), data.end());
            },
            [owner](std::shared_ptr<AKcpSocket>, bool isServerClose) {
                std::lock_guard lock(owner->mutex);
                owner->closes.push_back(isServerClose);
                return eng::CompletedTask();
            }));
    }

    // A connected socket with its receive loop running against the simulator.
    static std::shared_ptr<KcpTcpClientSocket> ConnectAndStart(uint16_t port, const std::shared_ptr<Owner>& owner) {
        auto s = NewSocket();
        const Outcome o = RunConnect(s, port, 3.0f);
        EXPECT_TRUE(o.result && o.result->isSuccess);
        Start(s, owner);
        return s;
    }

    static gcsim::SimOptions Scenario(gcsim::Scenario scenario, double afterSeconds = 0.1) {
        return gc::test::AfterHandshake(scenario, afterSeconds);
    }
};

// A peer that reads the SYN, records it, then runs `then`.
RawPeer::Script afterSyn(std::shared_ptr<std::optional<RawConn::Rx>> syn, std::function<void(RawConn&)> then) {
    return [syn, then](RawConn& c) {
        *syn = c.ReadFrame();
        if (!*syn) return;
        then(c);
    };
}

}  // namespace

TEST_F(TcpSocket, HandshakeOutcomes) {
    struct Case {
        const char* name;
        std::function<void(RawConn&)> reply;
        bool success, allowReconnect, closedByConnect;
        int64_t netId;
        // Parts of the one Err line "handshake failed: ..." that names a failure no reply names;
        // empty: no such line.
        std::vector<std::string> reason = {};
    };
    const auto sendThenDrain = [](Bytes b) {
        return [b](RawConn& c) {
            c.SendAll(b);
            c.DrainUntilClosed(10s);
        };
    };
    Bytes tooLong;
    nettest::PutBE(tooLong, 5242881, 4);
    tooLong.resize(17, 0);
    const Bytes ack = Frame(NetPackageFlag::ACK, 12, 0);
    const std::vector<Case> cases{
        {"ACK", sendThenDrain(Frame(NetPackageFlag::ACK, 5, 0)), true, true, false, 5},
        {"NO_GATE_CONNECT", sendThenDrain(Frame(NetPackageFlag::NO_GATE_CONNECT, 6, 0)), false, true, true, 6},
        {"NO_INNER_SERVER", sendThenDrain(Frame(NetPackageFlag::NO_INNER_SERVER, 7, 0)), false, false, true, 7},
        {"CLOSE", sendThenDrain(Frame(NetPackageFlag::CLOSE, 8, 0)), false, false, true, 8},
        {"HEART first", sendThenDrain(Frame(NetPackageFlag::HEART, 9, 0, nettest::HeartBody(4))), false, true, true, 9,
         {"handshake failed: the first frame is no reply to SYN (flag:Gateway heartbeat netId:9 innerServerId:0 "
          "bodyLen:30)"}},
        {"MSG first", sendThenDrain(Frame(NetPackageFlag::MSG, 10, 0, {1, 2})), false, true, true, 10,
         {"handshake failed: the first frame is no reply to SYN (flag:Message netId:10 innerServerId:0 bodyLen:2)"}},
        {"length below the header", sendThenDrain(Bytes{0, 0, 0, 12, 31, 0, 0, 0}), false, true, true, kGivenNetId,
         {"handshake failed: Invalid packet size: 12 bytes, a frame holds at least its 13-byte header"}},
        {"length above the limit", sendThenDrain(tooLong), false, true, true, kGivenNetId,
         {"handshake failed: Packet size from client exceeds limit: 5242881 bytes, max 5242880 bytes"}},
        {"heartbeat body too short", sendThenDrain(Frame(NetPackageFlag::HEART, 11, 0, {0, 2})), false, true, true,
         kGivenNetId, {"handshake failed: Heartbeat body too short: 2 bytes, the heart id needs 4"}},
        {"closed during the handshake", [](RawConn& c) { c.Close(); }, false, true, true, kGivenNetId,
         {"handshake failed: the connection ended before a complete reply: peer closed the connection"}},
        {"reset in the middle of the reply",
         [ack](RawConn& c) {
             c.SendAll(Bytes(ack.begin(), ack.begin() + 6));
             std::this_thread::sleep_for(50ms);  // the six bytes first, then the reset
             c.Reset();
         },
         false, true, true, kGivenNetId,
         {"handshake failed: the connection ended before a complete reply (6 bytes of it received): ",
          ": read failed: connection reset by peer"}},
        {"reply that never completes",
         [ack](RawConn& c) {
             c.SendAll(Bytes(ack.begin(), ack.begin() + 7));
             c.DrainUntilClosed(10s);
         },
         false, true, true, kGivenNetId, {"handshake failed: no complete reply within 1 s (7 bytes of it received)"}},
        {"reply in two segments",
         [ack](RawConn& c) {
             c.SendAll(Bytes(ack.begin(), ack.begin() + 3));
             std::this_thread::sleep_for(50ms);  // pacing the peer, not waiting for the client
             c.SendAll(Bytes(ack.begin() + 3, ack.end()));
             c.DrainUntilClosed(10s);
         },
         true, true, false, 12},
        {"reply one byte at a time",
         [ack](RawConn& c) {
             for (uint8_t b : ack) {
                 c.SendAll(Bytes{b});
                 std::this_thread::sleep_for(2ms);
             }
             c.DrainUntilClosed(10s);
         },
         true, true, false, 12},
        {"no reply", [](RawConn& c) { c.DrainUntilClosed(10s); }, false, true, true, kGivenNetId,
         {"handshake failed: no complete reply within 1 s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLines();
        auto syn = std::make_shared<std::optional<RawConn::Rx>>();
        RawPeer peer;
        peer.Serve(afterSyn(syn, c.reply));
        auto s = NewSocket();
        const Outcome o = RunConnect(s, peer.Port(), 1.0f);
        ASSERT_TRUE(o.result);
        EXPECT_EQ(o.result->isSuccess, c.success);
        EXPECT_EQ(o.result->allowReconnect, c.allowReconnect);
        EXPECT_FALSE(o.result->haveNewGate());
        EXPECT_EQ(s->NetId(), c.netId);
        EXPECT_EQ(CloseLines(), c.closedByConnect ? 1 : 0);
        EXPECT_EQ(s->IsClose(), c.closedByConnect);
        EXPECT_FALSE(o.closedSeenWhileConnecting) << "IsClose() is false throughout Connect";
        EXPECT_FALSE(s->isConnecting());
        EXPECT_EQ(Count("tcp connect success..", Level::Log), c.success ? 1 : 0);
        const auto failures = Matching("handshake failed", Level::Err);
        EXPECT_EQ(failures.size(), c.reason.empty() ? 0u : 1u);
        if (!c.reason.empty() && failures.size() == 1) {
            for (const auto& part : c.reason) EXPECT_NE(failures[0].text.find(part), std::string::npos) << failures[0].text;
            if (c.reason.size() == 1) {
                EXPECT_EQ(failures[0].text, c.reason[0]);
            }
        }
        if (std::string(c.name) == "no reply" || std::string(c.name) == "reply that never completes") {
            // The 1 s reply wait: 50 ms early for the timer, 600 ms late for a loaded machine.
            EXPECT_GE(o.elapsed, 950ms);
            EXPECT_LT(o.elapsed, 1600ms);
        } else {
            EXPECT_LT(o.elapsed, 950ms) << "ends with the reply, not the time-out";
        }
        if (std::string(c.name) == "HEART first") {
            EXPECT_EQ(Count("received heartbeat... 4", Level::Log), 1);
        }

        s->Close(false);
        peer.Stop();  // joins the peer's thread: what it recorded is safe to read
        ASSERT_TRUE(syn->has_value()) << "the peer saw no SYN";
        EXPECT_EQ((*syn)->length, 13);
        EXPECT_EQ((*syn)->flag, NetPackageFlag::SYN);
        EXPECT_EQ((*syn)->netId, kGivenNetId);
        EXPECT_EQ((*syn)->serverId, kServerId);
        EXPECT_TRUE((*syn)->body.empty());
    }
}

TEST_F(TcpSocket, UnresolvableHostFailsWithAnEngineErrorAndNoConnection) {
    AKcpSocket::SetDnsLookup([](const std::string&) { return std::vector<asio::ip::address>{}; });
    auto s = NewSocket();
    auto owner = std::make_shared<Owner>();
    const Outcome o = RunConnect(s, 5000, 1.0f, {}, "gw.invalid");
    ASSERT_TRUE(o.result);
    EXPECT_FALSE(o.result->isSuccess);
    EXPECT_TRUE(o.result->allowReconnect);
    const auto errors = EngineErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Unable to resolve server address:gw.invalid:5000\n", 0), 0u) << errors[0];
    EXPECT_EQ(Count("close connection layer"), 0) << "there was no connection to close";
    EXPECT_EQ(owner->Closes(), 0u);
}

TEST_F(TcpSocket, RefusedConnectionIsLoggedAndClosed) {
    auto s = NewSocket();
    const Outcome o = RunConnect(s, nettest::ClosedPort(), 2.0f);
    ASSERT_TRUE(o.result);
    EXPECT_FALSE(o.result->isSuccess);
    EXPECT_TRUE(o.result->allowReconnect);
    EXPECT_EQ(Count("refused", Level::Err), 1);
    EXPECT_EQ(CloseLines(), 1);
    EXPECT_LT(o.elapsed, 1500ms);
}

TEST_F(TcpSocket, TcpConnectBoundedByTimeOutAndCallerToken) {
    // A listener whose accept queue is full drops new SYNs: the client's connect hangs.
    RawPeer full(0);
    std::vector<int> fillers;
    auto hangs = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(full.Port());
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{fd, POLLOUT, 0};
        const bool connected = ::poll(&p, 1, 300) > 0;
        fillers.push_back(fd);
        return !connected;
    };
    bool hanging = false;
    for (int i = 0; i < 4 && !hanging; ++i) hanging = hangs();  // the fillers stay open
    if (!hanging) GTEST_SKIP() << "this kernel completes connects to a full listener";

    struct Case {
        const char* name;
        float timeout;
        std::chrono::milliseconds cancelAfter;  // 0: no cancellation
        std::chrono::milliseconds atLeast, below;
    };
    // The 0.5 s time-out, 50 ms early for the timer and 400 ms late for a loaded machine.
    for (const Case c : {Case{"time-out", 0.5f, 0ms, 450ms, 900ms}, Case{"caller cancels", 30.0f, 200ms, 150ms, 5s}}) {
        SCOPED_TRACE(c.name);
        ClearLines();
        eng::CancellationTokenSource cts;
        if (c.cancelAfter.count() > 0) cts.CancelAfter(c.cancelAfter);
        auto s = NewSocket();
        const Outcome o = RunConnect(s, full.Port(), c.timeout, cts.Token());
        ASSERT_TRUE(o.result);
        EXPECT_FALSE(o.result->isSuccess);
        EXPECT_TRUE(o.result->allowReconnect);
        EXPECT_GE(o.elapsed, c.atLeast);
        EXPECT_LT(o.elapsed, c.below);
        EXPECT_EQ(CloseLines(), 1);
        EXPECT_FALSE(o.closedSeenWhileConnecting);
    }
    for (int fd : fillers) ::close(fd);
}

TEST_F(TcpSocket, CallerTokenCancelledAfterTheTcpConnectForbidsReconnectAndKeepsTheConnection) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The case needs the connect's continuation caught waiting in the main queue. Under the
    // sanitizers the loopback connect often completes before Connect reaches its wait, so the
    // continuation runs inline and never waits in the queue (under load: 10 runs in 16 with
    // AddressSanitizer, nearly always with ThreadSanitizer). The debug build runs it.
    GTEST_SKIP() << "timing-dependent: not run under the sanitizers";
#endif
    RawPeer peer;
    peer.Serve([](RawConn& c) { c.DrainUntilClosed(60s); });
    // The continuation is caught waiting only when the connect completes after Connect reached
    // its wait; on a loaded machine it may complete first and run inline. Try a few times.
    std::optional<eng::CancellationTokenSource> cts;
    std::shared_ptr<KcpTcpClientSocket> s;
    std::optional<eng::Task<std::shared_ptr<ConnectResult>>> pending;
    for (int attempt = 0; attempt < 10 && !pending; ++attempt) {
        cts.emplace();
        s = NewSocket();
        gc::test::PumpFor(50ms);  // nothing of the fixture's start-up left in the main queue
        const std::size_t queued = eng::MainQueue().Pending();
        const int acceptedBefore = peer.accepted;
        auto task = s->Connect("127.0.0.1", peer.Port(), kGivenNetId, 60.0f, cts->Token());
        // Without pumping: once the connect has completed, its continuation waits in the main queue.
        const auto deadline = Clock::now() + 2s;
        while ((peer.accepted == acceptedBefore || eng::MainQueue().Pending() <= queued) && Clock::now() < deadline)
            std::this_thread::yield();
        if (eng::MainQueue().Pending() > queued) {
            pending.emplace(std::move(task));
            break;
        }
        cts->Cancel();
        ASSERT_TRUE(gc::test::PumpUntil([&] { return task.IsCompleted(); }, 5s));
        s->Close(false);
        ClearLines();
    }
    if (!pending) GTEST_SKIP() << "the connect's continuation ran inline in 10 tries: the case could not be made";
    auto& task = *pending;
    cts->Cancel();
    ASSERT_TRUE(gc::test::PumpUntil([&] { return task.IsCompleted(); }, 5s));
    const auto r = task.Result();
    EXPECT_FALSE(r->isSuccess);
    EXPECT_FALSE(r->allowReconnect);
    EXPECT_EQ(CloseLines(), 0) << "the connection is left to the caller";
    EXPECT_FALSE(s->IsClose());
    s->Close(false);
    EXPECT_EQ(CloseLines(), 1);
}

TEST_F(TcpSocket, MessagesAreFramedAndEchoesReachTheOwner) {
    gc::test::RunningSim sim;
    auto owner = std::make_shared<Owner>();
    auto s = ConnectAndStart(sim.Port(), owner);
    const Bytes hello = bytesOf("hello gateway");
    s->Send(TempNetPackage(NetPackageFlag::MSG, s->NetId(), kServerId, hello));
    ASSERT_TRUE(gc::test::PumpUntil([&] { return !owner->Messages().empty(); }, 5s));
    EXPECT_EQ(owner->Messages()[0], hello);
    EXPECT_EQ(sim.Counters().Received(NetPackageFlag::MSG), 1u);
    EXPECT_EQ(owner->Closes(), 0u);
    s->Close(false);
}

TEST_F(TcpSocket, FramesArrivingTogetherAreDispatchedInOrderWithoutWaitingForMore) {
    std::atomic<bool> sendMore{false};
    auto syn = std::make_shared<std::optional<RawConn::Rx>>();
    RawPeer peer;
    peer.Serve(afterSyn(syn, [&](RawConn& c) {
        // The reply and a first message in one segment, then two messages in one segment.
        c.SendAll(nettest::Concat(Frame(NetPackageFlag::ACK, 21, 0), Frame(NetPackageFlag::MSG, 21, 0, bytesOf("a"))));
        const auto deadline = Clock::now() + 10s;
        while (!sendMore && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        c.SendAll(nettest::Concat(Frame(NetPackageFlag::MSG, 21, 0, bytesOf("b")), Frame(NetPackageFlag::MSG, 21, 0, bytesOf("cc"))));
        c.DrainUntilClosed(10s);
    }));
    auto owner = std::make_shared<Owner>();
    auto s = NewSocket();
    const Outcome o = RunConnect(s, peer.Port(), 3.0f);
    ASSERT_TRUE(o.result && o.result->isSuccess);
    Start(s, owner);
    ASSERT_TRUE(gc::test::PumpUntil([&] { return owner->Messages().size() == 1; }, 3s))
        << "a frame that came with the reply must not wait for further bytes";
    sendMore = true;
    ASSERT_TRUE(gc::test::PumpUntil([&] { return owner->Messages().size() == 3; }, 5s));
    EXPECT_EQ(owner->Messages(), (std::vector<Bytes>{bytesOf("a"), bytesOf("b"), bytesOf("cc")}));
    s->Close(false);
}

// Messages keep arriving while another thread asks IsClose(): the receive loop may take the bytes
// that made the socket readable before IsClose() looks at how many there are. A healthy link must
// not count as closed for that.
TEST_F(TcpSocket, IsCloseStaysFalseWhileTheReceiveLoopTakesTheBytesThatWokeIt) {
    std::atomic<bool> stopSending{false};
    auto syn = std::make_shared<std::optional<RawConn::Rx>>();
    RawPeer peer;
    peer.Serve(afterSyn(syn, [&](RawConn& c) {
        c.SendAll(Frame(NetPackageFlag::ACK, 21, 0));
        const Bytes message = Frame(NetPackageFlag::MSG, 21, 0, bytesOf("tick"));
        const auto deadline = Clock::now() + 20s;
        while (!stopSending && Clock::now() < deadline) {
            if (!c.SendAll(message)) return;
            std::this_thread::sleep_for(50us);
        }
        c.DrainUntilClosed(10s);
    }));
    auto owner = std::make_shared<Owner>();
    auto s = NewSocket();
    const Outcome o = RunConnect(s, peer.Port(), 3.0f);
    ASSERT_TRUE(o.result && o.result->isSuccess);
    Start(s, owner);
    ASSERT_TRUE(gc::test::PumpUntil([&] { return !owner->Messages().empty(); }, 3s));
    int closedAnswers = 0;
    gc::test::PumpUntil(
        [&] {
            if (s->IsClose()) ++closedAnswers;
            return false;
        },
        1500ms);
    stopSending = true;
    EXPECT_EQ(closedAnswers, 0);
    for (const auto& line : EngineErrors()) EXPECT_EQ(line.find("Poll...."), std::string::npos) << line;
    EXPECT_EQ(owner->Closes(), 0u);
    EXPECT_GT(owner->Messages().size(), 100u);
    s->Close(false);
}

TEST_F(TcpSocket, EveryCloseCauseNotifiesTheOwner) {
    struct Case {
        const char* name;
        gcsim::Scenario scenario;
        bool serverClose;
        const char* line;  // a Log line that names the cause, or nullptr
        const char* cause;  // the beginning of CloseCause()
    };
    // Every scenario but the first keeps the connection open after what it sent: the end of the
    // stream that the console then meets is its own.
    const std::vector<Case> cases{
        {"peer closes", gcsim::Scenario::Drop, false, nullptr, "peer closed the connection"},
        {"CLOSE", gcsim::Scenario::SendClose, true, "server disconnected...", "server sent CLOSE"},
        {"NO_INNER_SERVER", gcsim::Scenario::SendNoInnerServer, true, "server disconnected...", "server sent NO_INNER_SERVER"},
        {"NO_GATE_CONNECT", gcsim::Scenario::SendNoGateConnect, false, "gate disconnected...", "gate sent NO_GATE_CONNECT"},
        {"length below the header", gcsim::Scenario::ShortLength, false, "Invalid packet size: 12 bytes",
         "Invalid packet size: 12 bytes"},
        {"length above the limit", gcsim::Scenario::LongLength, false,
         "Packet size from client exceeds limit: 5242881 bytes, max 5242880 bytes",
         "Packet size from client exceeds limit: 5242881 bytes, max 5242880 bytes"},
        {"heartbeat body too short", gcsim::Scenario::ShortHeart, false, "Heartbeat body too short",
         "Heartbeat body too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLines();
        {
            std::lock_guard lock(nettest::EngineLinesMutex());
            nettest::EngineLines().clear();
        }
        gc::test::RunningSim sim(Scenario(c.scenario));
        auto owner = std::make_shared<Owner>();
        auto s = ConnectAndStart(sim.Port(), owner);
        ASSERT_TRUE(gc::test::PumpUntil([&] { return owner->Closes() > 0; }, 5s));
        EXPECT_EQ(owner->FirstClose(), c.serverClose);
        EXPECT_TRUE(s->IsClose());
        if (c.line) {
            EXPECT_EQ(Count(c.line, Level::Log), 1);
        }
        // The loops that end afterwards report again, with the same cause: whichever notice
        // reaches the owner first tells it the truth.
        ASSERT_TRUE(gc::test::PumpUntil([&] { return owner->Closes() >= 2; }, 3s));
        gc::test::PumpFor(100ms);
        {
            std::lock_guard lock(owner->mutex);
            for (std::size_t i = 1; i < owner->closes.size(); ++i) EXPECT_EQ(owner->closes[i], c.serverClose);
        }
        EXPECT_EQ(CloseLines(), 1);
        EXPECT_EQ(s->CloseCause().rfind(c.cause, 0), 0u) << s->CloseCause();
        // The loops end on a pipe that the close ended in order: no line about using it wrongly.
        EXPECT_EQ(Count("BytePipe"), 0) << Matching("BytePipe").front().text;
        if (c.scenario != gcsim::Scenario::Drop) {
            for (const auto& line : EngineErrors()) EXPECT_EQ(line.find("Poll...."), std::string::npos) << line;
        }
        ASSERT_TRUE(sim.WaitFor([](const gcsim::SimCounters& k) { return k.connectionsClosed >= 1; }, 5s));
    }
}

// A close notice closes the socket, which cancels the receive loop: its one line is the
// cancellation's own message, and nothing about the pipe it stopped reading.
TEST_F(TcpSocket, ACloseNoticeEndsTheReceiveLoopWithTheCancellationsLine) {
    const std::string cancelled = eng::OperationCanceledException().what();
    for (const auto scenario :
         {gcsim::Scenario::SendClose, gcsim::Scenario::SendNoInnerServer, gcsim::Scenario::SendNoGateConnect}) {
        SCOPED_TRACE(std::string(gcsim::ScenarioName(scenario)));
        ClearLines();
        gc::test::RunningSim sim(Scenario(scenario));
        auto owner = std::make_shared<Owner>();
        auto s = ConnectAndStart(sim.Port(), owner);
        // Every loop has ended once each has told the owner.
        ASSERT_TRUE(gc::test::PumpUntil([&] { return owner->Closes() >= 2; }, 5s));
        gc::test::PumpFor(100ms);
        const auto lines = Matching(cancelled);
        std::string all;
        for (const auto& l : Lines()) all += l.text + "\n";
        ASSERT_EQ(lines.size(), 1u) << all;
        EXPECT_EQ(lines[0].text, cancelled);
        EXPECT_EQ(lines[0].level, Level::Log);
        EXPECT_EQ(Count("BytePipe"), 0);
    }
}

TEST_F(TcpSocket, ResetInTheMiddleOfAFrameClosesWithoutCrash) {
    RawPeer peer;
    auto syn = std::make_shared<std::optional<RawConn::Rx>>();
    peer.Serve(afterSyn(syn, [](RawConn& c) {
        c.SendAll(Frame(NetPackageFlag::ACK, 3, 0));
        const Bytes msg = Frame(NetPackageFlag::MSG, 3, 0, Bytes(100, 7));
        c.SendAll(Bytes(msg.begin(), msg.begin() + 40));
        std::this_thread::sleep_for(50ms);  // let the half frame arrive first
        c.Reset();
    }));
    auto owner = std::make_shared<Owner>();
    auto s = NewSocket();
    const Outcome o = RunConnect(s, peer.Port(), 3.0f);
    ASSERT_TRUE(o.result && o.result->isSuccess);
    Start(s, owner);
    ASSERT_TRUE(gc::test::PumpUntil([&] { return owner->Closes() > 0; }, 5s));
    EXPECT_EQ(owner->FirstClose(), false);
    EXPECT_TRUE(owner->Messages().empty());
    EXPECT_TRUE(s->IsClose());
}

// A reset is recorded with the system's words, whichever part of the socket meets it first.
TEST_F(TcpSocket, AResetIsRecordedWithTheSystemsWords) {
    struct Case {
        const char* name;
        bool sendFirst;
        std::vector<std::string> causes;  // one of these
    };
    const std::vector<Case> cases{
        {"the reader meets it", false, {"read failed: connection reset by peer"}},
        // The I/O thread's pending read may take the socket's error first; the send then meets
        // the broken connection.
        {"a send meets it", true, {"send failed: connection reset by peer", "send failed: broken pipe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> go{false};
        auto syn = std::make_shared<std::optional<RawConn::Rx>>();
        RawPeer peer;
        peer.Serve(afterSyn(syn, [&](RawConn& conn) {
            conn.SendAll(Frame(NetPackageFlag::ACK, 41, 0));
            const auto deadline = Clock::now() + 10s;
            while (!go && Clock::now() < deadline) std::this_thread::yield();
            conn.Reset();
        }));
        auto s = NewSocket();
        const Outcome o = RunConnect(s, peer.Port(), 3.0f);
        ASSERT_TRUE(o.result && o.result->isSuccess);
        go = true;
        // Without pumping the main thread, where the socket reader goes on: the reset has
        // arrived once the peer's close returned.
        const auto deadline = Clock::now() + 10s;
        while (peer.finished.load() == 0 && Clock::now() < deadline) std::this_thread::yield();
        ASSERT_EQ(peer.finished.load(), 1);
        if (c.sendFirst) {
            s->Send(TempNetPackage(NetPackageFlag::MSG, 41, kServerId));
        } else {
            ASSERT_TRUE(gc::test::PumpUntil([&] { return !s->CloseCause().empty(); }, 5s));
        }
        const std::string cause = s->CloseCause();
        EXPECT_NE(std::find(c.causes.begin(), c.causes.end(), cause), c.causes.end()) << cause;
        s->Close(false);
        gc::test::PumpFor(20ms);
    }
}

namespace {
// A socket whose lock the test can hold. A Close takes the lock after it has shut the descriptor
// down (so that a Send blocked on a full buffer fails at once): holding the lock keeps a Close
// in between, as a Send in progress does.
class HeldSocket : public KcpTcpClientSocket {
public:
    using KcpTcpClientSocket::KcpTcpClientSocket;
    std::recursive_mutex& Lock() { return socketLock; }
};
}  // namespace

// "Poll.... ................end" says that the peer ended the stream. The console's own shutdown
// ends it too, as the descriptor sees it: a close after a close notice, with the peer still
// holding the connection, must not be reported as the peer's hang-up.
TEST_F(TcpSocket, OnlyThePeersEndOfStreamLogsThePollEnd) {
    for (const bool peerEnds : {true, false}) {
        SCOPED_TRACE(peerEnds ? "the peer ends the stream" : "the console shuts its descriptor down");
        {
            std::lock_guard lock(nettest::EngineLinesMutex());
            nettest::EngineLines().clear();
        }
        std::atomic<bool> clientEnded{false};
        auto syn = std::make_shared<std::optional<RawConn::Rx>>();
        RawPeer peer;
        peer.Serve(afterSyn(syn, [&](RawConn& c) {
            c.SendAll(Frame(NetPackageFlag::ACK, 31, 0));
            if (peerEnds) {
                c.Close();
                return;
            }
            clientEnded = c.DrainUntilClosed(10s);
        }));
        auto s = std::make_shared<HeldSocket>(kServerId);
        const Outcome o = RunConnect(s, peer.Port(), 3.0f);
        ASSERT_TRUE(o.result && o.result->isSuccess);
        if (peerEnds) {
            ASSERT_TRUE(gc::test::PumpUntil([&] { return s->IsClose(); }, 5s));
        } else {
            std::unique_lock held(s->Lock());
            std::thread closer([s] { s->Close(true); });
            const bool ended = gc::test::PumpUntil([&] { return clientEnded.load(); }, 5s);
            EXPECT_TRUE(ended) << "the peer saw no end of stream";
            EXPECT_TRUE(s->IsClose()) << "a socket being closed counts as closed";
            held.unlock();
            closer.join();
        }
        s->Close(false);
        gc::test::PumpFor(50ms);
        int pollLines = 0;
        for (const auto& line : EngineErrors())
            if (line.find("Poll.... ................end") != std::string::npos) ++pollLines;
        if (peerEnds) {
            EXPECT_GE(pollLines, 1);
        } else {
            EXPECT_EQ(pollLines, 0);
        }
    }
}

// The peer ends the stream right after its reply and nobody reads the pipe (no receive loop):
// the socket reader gives the frames left in it 5 s, then closes the socket itself. 100 ms early,
// 900 ms late for a loaded machine: 2.5 s or 10 s fails.
TEST_F(TcpSocket, EndOfStreamThatNobodyDrainsClosesAfterTheGrace) {
    auto syn = std::make_shared<std::optional<RawConn::Rx>>();
    RawPeer peer;
    peer.Serve(afterSyn(syn, [](RawConn& c) {
        c.SendAll(Frame(NetPackageFlag::ACK, 32, 0));
        c.Close();
    }));
    auto s = NewSocket();
    const Outcome o = RunConnect(s, peer.Port(), 3.0f);
    ASSERT_TRUE(o.result && o.result->isSuccess);
    const auto connected = Clock::now();
    ASSERT_TRUE(gc::test::PumpUntil([&] { return CloseLines() == 1; }, 15s));
    EXPECT_GE(Clock::now() - connected, 4900ms) << "the 5 s drain grace";
    EXPECT_LT(Clock::now() - connected, 5900ms) << "the 5 s drain grace";
    s->Close(false);
}

TEST_F(TcpSocket, CloseLogsOnceButNotifiesOnEveryCall) {
    gc::test::RunningSim sim;
    auto owner = std::make_shared<Owner>();
    auto s = ConnectAndStart(sim.Port(), owner);
    s->Close(false);
    // Our call, then the receive loop's and the reader's own calls as they end.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return owner->Closes() == 3; }, 5s));
    gc::test::PumpFor(200ms);
    EXPECT_EQ(owner->Closes(), 3u);
    s->Close(false);
    EXPECT_EQ(owner->Closes(), 4u);
    s->Send(TempNetPackage(NetPackageFlag::MSG, s->NetId(), kServerId, bytesOf("late")));
    EXPECT_EQ(owner->Closes(), 5u) << "a send after the close closes again";
    EXPECT_EQ(CloseLines(), 1);
    EXPECT_EQ(sim.Counters().Received(NetPackageFlag::MSG), 0u);
}

namespace {

// Floods the socket with 64 KiB messages from a thread of its own until told to stop; records
// when the current Send began, so the test can see one block.
struct Flooder {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> sendStartedNs{0};  // 0: not inside Send
    std::atomic<int64_t> lastSendStartedNs{0};  // the start of the last Send, kept after it
    std::atomic<int> sends{0};
    std::thread thread;

    void Start(std::shared_ptr<KcpTcpClientSocket> s) {
        thread = std::thread([this, s] {
            const Bytes body(65536, 0x5a);
            while (!stop && !s->IsClose()) {
                lastSendStartedNs = Clock::now().time_since_epoch().count();
                sendStartedNs = lastSendStartedNs.load();
                s->Send(TempNetPackage(NetPackageFlag::MSG, s->NetId(), kServerId, body));
                sendStartedNs = 0;
                ++sends;
            }
        });
    }
    bool BlockedFor(std::chrono::milliseconds d) const {
        const int64_t t = sendStartedNs.load();
        return t != 0 && Clock::now().time_since_epoch().count() - t > std::chrono::nanoseconds(d).count();
    }
    ~Flooder() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

TEST_F(TcpSocket, CloseDoesNotWaitForASendBlockedOnAPeerThatStoppedReading) {
    gc::test::RunningSim sim(Scenario(gcsim::Scenario::StopReading, 0.0));
    auto owner = std::make_shared<Owner>();
    auto s = ConnectAndStart(sim.Port(), owner);
    Flooder flood;
    flood.Start(s);
    ASSERT_TRUE(gc::test::PumpUntil([&] { return flood.BlockedFor(300ms); }, 20s)) << "the sends never blocked";

    const auto t0 = Clock::now();
    s->Close(false);
    const auto closeTook = Clock::now() - t0;
    EXPECT_LT(closeTook, 1s) << "Close waited for the blocked send";
    ASSERT_TRUE(gc::test::PumpUntil([&] { return !flood.BlockedFor(0ms) && s->IsClose(); }, 2s))
        << "the blocked send did not return after the close";
    flood.stop = true;
    flood.thread.join();
    EXPECT_GE(owner->Closes(), 1u);
    EXPECT_EQ(owner->FirstClose(), false);
    EXPECT_EQ(CloseLines(), 1);
}

TEST_F(TcpSocket, StalledSendFailsAfterItsTimeOutAndCloses) {
    gc::test::RunningSim sim(Scenario(gcsim::Scenario::StopReading, 0.0));
    auto owner = std::make_shared<Owner>();
    auto s = ConnectAndStart(sim.Port(), owner);
    Flooder flood;
    flood.Start(s);
    ASSERT_TRUE(gc::test::PumpUntil([&] { return flood.BlockedFor(100ms); }, 20s)) << "the sends never blocked";
    // A send that blocked may still complete as the kernel's buffers grow; the one that fails is
    // the flooder's last.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return owner->Closes() > 0; }, 30s));
    const auto closedAt = Clock::now();
    flood.stop = true;
    flood.thread.join();
    const auto failedSendStart = Clock::time_point(Clock::duration(flood.lastSendStartedNs.load()));
    // Written out rather than read from kSendTimeout, so that a changed constant fails: 5 s from
    // the start of the send that failed, 100 ms early, 1 s late for a loaded machine.
    EXPECT_GE(closedAt - failedSendStart, 4900ms);
    EXPECT_LT(closedAt - failedSendStart, 6000ms);
    EXPECT_EQ(owner->FirstClose(), false);
    EXPECT_EQ(Count("send stalled for 5000 ms", Level::Wrn), 1);
    EXPECT_TRUE(s->IsClose());
}

TEST_F(TcpSocket, HeartbeatGoesOutAboutEveryFiveSecondsAndLogsItsLatency) {
    std::mutex m;
    std::vector<Clock::time_point> hearts;
    gcsim::GatewaySim sim;
    sim.SetTrace([&](const gcsim::TraceEvent& e) {
        if (e.direction == gcsim::Direction::In && e.flag == gcsim::kind::HEART) {
            std::lock_guard lock(m);
            hearts.push_back(Clock::now());
        }
    });
    sim.Start();
    auto owner = std::make_shared<Owner>();
    auto s = ConnectAndStart(sim.Port(), owner);
    const auto started = Clock::now();
    auto heartCount = [&] {
        std::lock_guard lock(m);
        return hearts.size();
    };
    ASSERT_TRUE(gc::test::PumpUntil([&] { return heartCount() >= 2; }, 20s));
    ASSERT_TRUE(WaitForLine("heartbeat latency:", 3s));
    std::vector<Clock::time_point> at;
    {
        std::lock_guard lock(m);
        at = hearts;
    }
    // The first check 3 s after the receive loop started; each next one 3 s after the previous
    // check ended, which waits out its 2 s echo wait even when answered: 5 s apart. 100 ms early,
    // 900 ms late at most, below the 1 s that halving the 2 s wait moves the gap by.
    EXPECT_GE(at[0] - started, 2900ms);
    EXPECT_LT(at[0] - started, 3900ms);
    EXPECT_GE(at[1] - at[0], 4900ms);
    EXPECT_LT(at[1] - at[0], 5900ms);

    EXPECT_EQ(Count("received heartbeat... 2", Level::Log), 1);
    const auto latency = Matching("heartbeat latency:");
    ASSERT_FALSE(latency.empty());
    EXPECT_EQ(latency[0].level, Level::Log) << "loopback is far below 400 ms";
    EXPECT_NE(latency[0].text.find("ms id:2"), std::string::npos) << latency[0].text;
    EXPECT_EQ(Count("heartbeat timeout"), 0);
    EXPECT_EQ(owner->Closes(), 0u);
    s->Close(false);
}

// The echo reaches the kernel while the main thread, where the socket reader resumes, is held
// 50 ms: the console's own measurement then includes the hold, the reported round trip does not
// (it ends at the kernel's receive stamp). The round trip cannot be longer than from before the
// check to the moment the simulator sent the echo.
TEST_F(TcpSocket, ReportedRoundTripEndsAtTheKernelStampNotAtTheDelayedReader) {
    constexpr auto kHold = 50ms;
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::chrono::system_clock::time_point> echoOut;
    gcsim::GatewaySim sim;
    sim.SetTrace([&](const gcsim::TraceEvent& e) {
        if (e.direction != gcsim::Direction::Out || e.flag != gcsim::kind::HEART) return;
        std::lock_guard lock(m);
        if (!echoOut) echoOut = e.time;
        cv.notify_all();
    });
    sim.Start();
    auto owner = std::make_shared<Owner>();
    auto s = ConnectAndStart(sim.Port(), owner);
    Monitor::LinkMonitor::Get().Reset();
    ClearLines();

    const auto before = std::chrono::system_clock::now();
    // On the main thread the check's hop to it is immediate and the sender goes to the pool:
    // the HEART goes out and its echo comes back without a pump.
    auto check = s->HeartCheckImmediate(true);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return echoOut.has_value(); }));
    }
    std::this_thread::sleep_for(kHold);  // the hold under test: the reader cannot resume meanwhile
    ASSERT_TRUE(WaitForLine("heartbeat total cost ", 5s, Level::Log));

    const auto parse = [](const std::string& text, const std::string& prefix) {
        return std::stod(text.substr(prefix.size()));
    };
    const auto latency = Matching("heartbeat latency:");
    ASSERT_EQ(latency.size(), 1u);
    const double reported = parse(latency[0].text, "heartbeat latency:");
    const double total = parse(Matching("heartbeat total cost ")[0].text, "heartbeat total cost ");
    const double echoAfter = std::chrono::duration<double, std::milli>(*echoOut - before).count();
    EXPECT_GE(total, 50.0) << "the hold did not delay the reader";
    EXPECT_GT(reported, 0.0);
    EXPECT_LE(reported, echoAfter + 5.0) << "ends after the simulator sent the echo (at " << echoAfter << " ms)";
    EXPECT_LE(reported, total - 40.0) << "the reader's delay entered the figure";
    const auto snapshot = Monitor::LinkMonitor::Get().Snapshot();
    EXPECT_EQ(snapshot.heartbeatsUnstamped, 0);
    EXPECT_NEAR(snapshot.heartbeat.last, reported, 0.006);
    ASSERT_TRUE(gc::test::PumpUntil([&] { return check.IsCompleted(); }, 5s));
    s->Close(false);
}

// The HEART's send is handed to the I/O thread (its stamp is then followed by no wake-up of a
// sleeping I/O thread). Held busy, the I/O thread does not take it in time: the sender sends the
// frame itself, once, and the I/O thread drops the send it was handed when it comes to it.
TEST_F(TcpSocket, HeartbeatGoesOutOnceWhenTheIoThreadIsBusy) {
    constexpr auto kBusy = 600ms;
    std::atomic<int> heartsIn{0};
    std::atomic<Clock::rep> heartInAt{0};  // Clock ticks of the first HEART's arrival
    gcsim::GatewaySim sim;
    sim.SetTrace([&](const gcsim::TraceEvent& e) {
        if (e.direction != gcsim::Direction::In || e.flag != gcsim::kind::HEART) return;
        if (++heartsIn == 1) heartInAt = Clock::now().time_since_epoch().count();
    });
    sim.Start();
    auto owner = std::make_shared<Owner>();
    auto s = ConnectAndStart(sim.Port(), owner);
    Monitor::LinkMonitor::Get().Reset();
    ClearLines();

    std::atomic<bool> busy{false};
    auto hold = [&busy, kBusy] {
        busy = true;
        std::this_thread::sleep_for(kBusy);
        busy = false;
    };
    asio::post(eng::Io(), hold);
    ASSERT_TRUE(gc::test::PumpUntil([&] { return busy.load(); }, 5s));
    const auto before = std::chrono::steady_clock::now();
    auto check = s->HeartCheckImmediate(true);
    ASSERT_TRUE(WaitForLine("heartbeat total cost ", 10s, Level::Log));
    const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
    ASSERT_TRUE(gc::test::PumpUntil([&] { return check.IsCompleted(); }, 5s));
    // A second HEART in the stream would be echoed and reach the simulator's trace by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(heartsIn.load(), 1);
    EXPECT_LT(waited, 5000.0);
    // The sender gave the I/O thread 200 ms, then sent itself, well before the I/O thread was
    // free (600 ms): 10 ms early at most, 190 ms late for a loaded machine, so that 100 ms or
    // 400 ms (or waiting for the I/O thread) fails.
    const auto heartAfter = Clock::time_point(Clock::duration(heartInAt.load())) - before;
    EXPECT_GE(heartAfter, 190ms) << "the send hand-off wait";
    EXPECT_LT(heartAfter, 390ms) << "the send hand-off wait";
    const auto latency = Matching("heartbeat latency:");
    ASSERT_EQ(latency.size(), 1u);
    // Sent by the sender after its wait, answered at once; read when the I/O thread is free.
    const double reported = std::stod(latency[0].text.substr(std::string("heartbeat latency:").size()));
    EXPECT_LT(reported, 100.0);
    const auto snapshot = Monitor::LinkMonitor::Get().Snapshot();
    EXPECT_EQ(snapshot.heartbeatsUnstamped, 0);
    EXPECT_EQ(snapshot.heartbeatsStale, 0);
    EXPECT_EQ(owner->Closes(), 0u);
    s->Close(false);
}

// With each answered heartbeat the monitor takes TCP's view of the connection; on loopback it
// shows a sub-millisecond round trip, no loss and nothing sent again.
TEST_F(TcpSocket, HeartbeatsCarryTcpsOwnViewOfTheLink) {
    gc::test::RunningSim sim;
    auto owner = std::make_shared<Owner>();
    auto s = ConnectAndStart(sim.Port(), owner);
    Monitor::LinkMonitor::Get().Reset();
    for (int i = 0; i < 3; ++i) {
        ClearLines();
        auto check = s->HeartCheckImmediate(true);
        ASSERT_TRUE(WaitForLine("heartbeat total cost ", 5s, Level::Log));
    }
    const auto snapshot = Monitor::LinkMonitor::Get().Snapshot();
    ASSERT_TRUE(snapshot.tcp);
    const TcpInfoSample& tcp = *snapshot.tcp;
    EXPECT_GT(tcp.rttMs, 0.0);
    EXPECT_LT(tcp.rttMs, 200.0);
    EXPECT_GT(tcp.minRttMs, 0.0);
    EXPECT_LE(tcp.minRttMs, tcp.rttMs);
    EXPECT_GE(tcp.rttVarMs, 0.0);
    EXPECT_EQ(tcp.retransmits, 0);
    EXPECT_EQ(tcp.lost, 0);
    EXPECT_LE(tcp.unacked, 2);
    EXPECT_EQ(snapshot.heartbeatsUnstamped, 0);
    ASSERT_EQ(snapshot.server.count, 3);
    EXPECT_GE(snapshot.server.min, 0.0);
    EXPECT_LE(snapshot.server.max, snapshot.heartbeat.max);
    s->Close(false);
}

// An echo of a heart id that was answered already is a duplicate; one of a heartbeat whose wait
// ended unanswered stays stale.
TEST_F(TcpSocket, ASecondEchoIsADuplicateAndALateOneStale) {
    {
        SCOPED_TRACE("every HEART echoed twice");
        gc::test::RunningSim sim(Scenario(gcsim::Scenario::DuplicateHeart, 0.0));
        auto owner = std::make_shared<Owner>();
        auto s = ConnectAndStart(sim.Port(), owner);
        Monitor::LinkMonitor::Get().Reset();
        auto check = s->HeartCheckImmediate(true);
        ASSERT_TRUE(gc::test::PumpUntil([] { return Monitor::LinkMonitor::Get().Snapshot().heartbeatsDuplicate >= 1; }, 5s));
        gc::test::PumpFor(100ms);
        const auto snapshot = Monitor::LinkMonitor::Get().Snapshot();
        // The heartbeat loop's own check may have gone out meanwhile: one duplicate per answer.
        EXPECT_GE(snapshot.heartbeat.count, 1);
        EXPECT_EQ(snapshot.heartbeatsDuplicate, snapshot.heartbeat.count);
        EXPECT_EQ(snapshot.heartbeatsStale, 0);
        EXPECT_EQ(snapshot.heartbeatsTimedOut, 0);
        EXPECT_GE(sim.Counters().heartbeatsEchoed, 2u);
        s->Close(false);
    }
    {
        SCOPED_TRACE("the echo after the time-out");
        gcsim::SimOptions o = Scenario(gcsim::Scenario::SlowHeart, 0.0);
        o.heartDelaySeconds = 2.4;  // past the 2 s wait
        gc::test::RunningSim sim(o);
        auto owner = std::make_shared<Owner>();
        auto s = ConnectAndStart(sim.Port(), owner);
        Monitor::LinkMonitor::Get().Reset();
        auto check = s->HeartCheckImmediate(true);
        ASSERT_TRUE(gc::test::PumpUntil([] { return Monitor::LinkMonitor::Get().Snapshot().heartbeatsStale >= 1; }, 10s));
        const auto snapshot = Monitor::LinkMonitor::Get().Snapshot();
        EXPECT_GE(snapshot.heartbeatsTimedOut, 1);
        EXPECT_EQ(snapshot.heartbeat.count, 0);
        EXPECT_EQ(snapshot.heartbeatsDuplicate, 0);
        s->Close(false);
    }
}

TEST_F(TcpSocket, MissingEchoLogsATimeOutAndKeepsTheLink) {
    gc::test::RunningSim sim(Scenario(gcsim::Scenario::NoHeartEcho, 0.0));
    auto owner = std::make_shared<Owner>();
    auto s = ConnectAndStart(sim.Port(), owner);
    ASSERT_TRUE(WaitForLine("heartbeat timeout:2", 10s, Level::Err));
    EXPECT_FALSE(s->IsClose());
    EXPECT_EQ(owner->Closes(), 0u);
    EXPECT_EQ(Count("heartbeat latency"), 0);
    s->Close(false);
}

TEST_F(TcpSocket, ForcedCheckMeasuresTheRoundTripAndItsTotal) {
    struct Case {
        const char* name;
        gcsim::Scenario scenario;
        Level level;
        std::chrono::milliseconds atLeast;
    };
    for (const Case c : {Case{"prompt echo", gcsim::Scenario::Accept, Level::Log, 0ms},
                         Case{"echo 0.5 s late", gcsim::Scenario::SlowHeart, Level::Wrn, 500ms}}) {
        SCOPED_TRACE(c.name);
        ClearLines();
        auto options = Scenario(c.scenario, 0.0);
        options.heartDelaySeconds = 0.5;
        gc::test::RunningSim sim(options);
        auto owner = std::make_shared<Owner>();
        auto s = ConnectAndStart(sim.Port(), owner);
        auto check = s->HeartCheckImmediate(true);
        ASSERT_TRUE(WaitForLine("heartbeat total cost ", 5s, Level::Log));
        const auto latency = Matching("heartbeat latency:");
        ASSERT_EQ(latency.size(), 1u);
        EXPECT_EQ(latency[0].level, c.level);
        const double ms = std::stod(latency[0].text.substr(std::string("heartbeat latency:").size()));
        // Loopback plus the simulator's delay; 300 ms for a loaded machine.
        EXPECT_GE(ms, static_cast<double>(c.atLeast.count()));
        EXPECT_LT(ms, static_cast<double>(c.atLeast.count()) + 300.0);
        // The total runs from the start of the sender to the echo's handling: it holds the round
        // trip (stamped within the console's own measurement), plus little more.
        const auto total = Matching("heartbeat total cost ");
        ASSERT_EQ(total.size(), 1u);
        const double totalMs = std::stod(total[0].text.substr(std::string("heartbeat total cost ").size()));
        EXPECT_GE(totalMs, ms - 0.1);
        EXPECT_LT(totalMs, ms + 300.0);
        ASSERT_TRUE(gc::test::PumpUntil([&] { return check.IsCompleted(); }, 5s));
        EXPECT_EQ(Count("heartbeat timeout"), 0);
        s->Close(false);
    }
}

TEST_F(TcpSocket, UnreachableNetworkClosesTheLinkFromTheHeartbeat) {
    gc::test::RunningSim sim;
    auto owner = std::make_shared<Owner>();
    auto s = ConnectAndStart(sim.Port(), owner);
    eng::network::ForceReachability(eng::network::Reachability::Offline);
    auto check = s->HeartCheckImmediate(false);
    ASSERT_TRUE(gc::test::PumpUntil([&] { return owner->Closes() > 0; }, 3s));
    EXPECT_EQ(owner->FirstClose(), false);
    EXPECT_EQ(Count("network not reachable: Offline", Level::Err), 1);
    EXPECT_EQ(sim.Counters().Received(NetPackageFlag::HEART), 0u);
    EXPECT_TRUE(s->IsClose());
}

TEST_F(TcpSocket, ClosedSocketsLeaveNoDescriptorOrThreadBehind) {
    gc::test::RunningSim sim;
    auto cycle = [&] {
        auto owner = std::make_shared<Owner>();
        auto s = ConnectAndStart(sim.Port(), owner);
        s->Send(TempNetPackage(NetPackageFlag::MSG, s->NetId(), kServerId, bytesOf("x")));
        EXPECT_TRUE(gc::test::PumpUntil([&] { return !owner->Messages().empty(); }, 5s));
        s->Close(false);
        EXPECT_TRUE(gc::test::PumpUntil([&] { return owner->Closes() >= 3; }, 5s));
    };
    cycle();  // brings up the pool, the I/O thread and the log file first
    const int fds = gc::test::OpenFdCount();
    const int threads = gc::test::ThreadCount();
    for (int i = 0; i < 3; ++i) cycle();
    EXPECT_TRUE(gc::test::PumpUntil([&] { return gc::test::OpenFdCount() <= fds; }, 5s))
        << "descriptors before " << fds << ", after " << gc::test::OpenFdCount();
    EXPECT_LE(gc::test::ThreadCount(), threads);
}
