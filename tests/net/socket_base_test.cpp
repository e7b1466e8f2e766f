// The socket base: heart ids, the heartbeat check and its sender, the end of a heartbeat wait
// and its log lines, packet dispatch, and endpoint resolution.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Net/Kcp/AKcpSocket.h"
#include "Engine/runtime/async.hpp"
#include "tests/net/net_test_util.hpp"

using namespace std::chrono_literals;
using nettest::Level;

namespace {

// Holds its own copy of the body, so a test can inspect a packet after Send has returned.
struct SentPacket {
    uint8_t flag;
    int64_t netId;
    int32_t innerServerId;
    std::vector<uint8_t> body;
};

// The base with a recording transport and a timestamp counter the test sets (1 MHz).
class ProbeSocket : public AKcpSocket {
public:
    using AKcpSocket::EndWaitHeartId;
    using AKcpSocket::isConnecting;
    using AKcpSocket::OnRecvPackage;

    // Stands in for the network: nothing leaves the process, and each packet is recorded under a
    // lock because a check need not send from the test's thread.
    void Send(const TempNetPackage& p) override {
        // As the TCP socket does: a HEART's send stamp noted while the send holds the lock.
        if (sendStampNs != 0 && p.flag == NetPackageFlag::HEART)
            NoteHeartSent(static_cast<int32_t>(nettest::GetBE(p.body.data(), 4)), sendStampNs);
        std::lock_guard lock(sentMutex);
        sent.push_back({p.flag, p.netId, p.innerServerId, {p.body.begin(), p.body.end()}});
    }
    // Records the reason and then runs the base close, which also ends an awaited heartbeat. Being
    // virtual, it catches the closes the base makes by itself, for example on a CLOSE packet.
    void Close(bool isServerClose) override {
        closes.push_back(isServerClose);
        AKcpSocket::Close(isServerClose);
    }
    std::size_t SentCount() {
        std::lock_guard lock(sentMutex);
        return sent.size();
    }
    // Returns a copy made under the lock. at() throws for a packet not sent yet, so tests wait in
    // startCheck first.
    SentPacket Sent(std::size_t i) {
        std::lock_guard lock(sentMutex);
        return sent.at(i);
    }
    void SetOnRecv(OnReceiveNetPackFunc f) { onRecv = std::move(f); }

    int64_t HeartTimestamp() const override { return now.load(); }
    // One tick is one microsecond: a check started at tick 1 and answered at 1 + 12'340 measures
    // 12.34 ms.
    int64_t HeartTimestampFrequency() const override { return 1'000'000; }

    std::atomic<int64_t> now{1};
    int64_t sendStampNs = 0;  // the realtime send stamp noted for HEARTs; 0: none (set before the check)
    std::vector<bool> closes;  // main thread in these tests

private:
    std::mutex sentMutex;
    std::vector<SentPacket> sent;
};

// Net id 5 is what most packets in these tests carry; a packet with another net id counts as
// foreign to this socket.
std::shared_ptr<ProbeSocket> makeProbe(int64_t netId = 5, int32_t serverId = 40372) {
    auto s = std::make_shared<ProbeSocket>();
    s->NetId(netId);
    s->ServerId(serverId);
    return s;
}

// The inner server id is 0 although the probes use 40372. The MSG case below is still delivered,
// so received packets are matched by net id and not by server id.
TempNetPackage packet(uint8_t flag, int64_t netId, std::span<const uint8_t> body = {}) {
    return TempNetPackage(flag, netId, 0, body);
}

class SocketBase : public nettest::NetFixture {
protected:
    // Starts a check and pumps until its HEART has gone out.
    eng::Task<void> startCheck(ProbeSocket& s, bool force, std::size_t sentBefore) {
        // `sentBefore` is the number of packets already recorded, 0 for a first check and 1 for a
        // second. The HEART need not have gone out when HeartCheckImmediate returns, so tests that
        // answer it must wait here first.
        auto t = s.HeartCheckImmediate(force);
        EXPECT_TRUE(gc::test::PumpUntil([&] { return s.SentCount() > sentBefore; }, 2s));
        return t;
    }
    // The close answers the wait, but the sender notices only when its 2 s sleep ends, hence the 3
    // s limit. Waiting for it keeps a check from running on into the next case.
    static void finish(ProbeSocket& s, const eng::Task<void>& check) {
        s.Close(false);
        EXPECT_TRUE(gc::test::PumpUntil([&] { return check.IsCompleted(); }, 3s));
    }
};

}  // namespace

TEST(HeartId, FollowsTheModularSequenceAndNeverIssuesZeroOrNegative) {
    struct Case {
        int32_t current, next;
    };
    // Valid ids run from 1 to 2147483646, and the last one wraps to 1. Values outside that range,
    // such as 2147483647, 0 and -7, also lead to 1, so a bad current id cannot overflow or yield a
    // non-positive one.
    for (const Case c : {Case{1, 2}, Case{2, 3}, Case{2147483645, 2147483646}, Case{2147483646, 1},
                         Case{2147483647, 1}, Case{0, 1}, Case{-7, 1}}) {
        EXPECT_EQ(AKcpSocket::NextHeartId(c.current), c.next) << "after " << c.current;
    }
}

TEST_F(SocketBase, FirstCheckSendsHeartIdTwoWithTheFullHeartbeatBody) {
    auto s = makeProbe(5, 40372);
    auto check = startCheck(*s, false, 0);
    const SentPacket p = s->Sent(0);
    EXPECT_EQ(p.flag, NetPackageFlag::HEART);
    EXPECT_EQ(p.netId, 5);
    EXPECT_EQ(p.innerServerId, 40372);
    // The body is 30 bytes: the id in four big-endian bytes, so 2 lands in body[3], and zeros for
    // the rest.
    std::vector<uint8_t> body(30, 0);
    body[3] = 2;
    EXPECT_EQ(p.body, body);

    // A second, non-forced check while the first is awaited does nothing.
    auto second = s->HeartCheckImmediate(false);
    EXPECT_TRUE(second.IsCompleted());
    // Gives a HEART sent by mistake time to show up before the count is read.
    gc::test::PumpFor(50ms);
    EXPECT_EQ(s->SentCount(), 1u);
    finish(*s, check);
}

TEST_F(SocketBase, ForcedCheckEndsTheAwaitedOneAsAnsweredAndSendsItsOwn) {
    auto s = makeProbe();
    auto first = startCheck(*s, false, 0);
    // The first check took id 2, so this one gets 3. Forcing replaces the awaited heartbeat, where
    // a plain check would have returned without sending.
    auto forced = startCheck(*s, true, 1);
    EXPECT_EQ(nettest::GetBE(s->Sent(1).body.data(), 4), 3u);

    // The echo of the forced one ends it with its latency and the forced total. (Answered before
    // the senders' 2 s waits end: the two waits end a few hundred microseconds apart.)
    s->now = 1 + 12'340;
    // Latency and total are both logged inside this call, while both senders are still asleep, so
    // the counts can be read without pumping.
    s->EndWaitHeartId(3);
    EXPECT_EQ(Count("heartbeat latency:12.34ms id:3", Level::Log), 1);
    EXPECT_EQ(Count("heartbeat total cost ", Level::Log), 1);

    // The first sender wakes from its 2 s wait, sees its wait answered and logs nothing.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return first.IsCompleted() && forced.IsCompleted(); }, 4s));
    EXPECT_EQ(Count("heartbeat timeout"), 0);
    EXPECT_EQ(Count("heartbeat latency"), 1);
    s->Close(false);
}

TEST_F(SocketBase, LatencyAbove400MsIsAWarning) {
    struct Case {
        int64_t elapsedMicros;
        const char* line;
        Level level;
    };
    // The limit is exclusive: 400.00 ms is still a plain line and 400.01 ms is a warning. The
    // elapsed time comes from the probe's counter, so no case really waits that long, and a new
    // probe each time keeps the id at 2.
    for (const Case c : {Case{400'000, "heartbeat latency:400.00ms id:2", Level::Log},
                         Case{400'010, "heartbeat latency:400.01ms id:2", Level::Wrn},
                         Case{3'250, "heartbeat latency:3.25ms id:2", Level::Log}}) {
        SCOPED_TRACE(c.line);
        ClearLines();
        auto s = makeProbe();
        auto check = startCheck(*s, false, 0);
        s->now = 1 + c.elapsedMicros;
        s->EndWaitHeartId(2);
        const auto lines = Matching("heartbeat latency");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_EQ(lines[0].level, c.level);
        finish(*s, check);
    }
}

// The round trip is arrival stamp minus send stamp; without both, or with stamps that do not
// fit inside the console's own measurement (the realtime clock stepped), it is that measurement,
// and the fallback is counted. The 400 ms rule and the monitor follow the chosen figure.
TEST_F(SocketBase, LatencyComesFromTheKernelStampsOrFallsBackAndCountsIt) {
    constexpr int64_t kSent = 1'766'000'000'000'000'000;  // a realtime instant, ns
    struct Case {
        const char* name;
        int64_t sentNs, arrivedNs;  // 0: no stamp
        int64_t measuredMicros;
        const char* line;
        Level level;
        bool stamped;
    };
    // The stamps win when their difference lies between zero and the measured time. In the second
    // case 390 ms is chosen over a measured 450 ms, so there is no warning. In the last, 5 ms
    // cannot fit inside the 3 ms measured, so 3 ms is reported and counted as unstamped.
    for (const Case c : {
             Case{"stamped", kSent, kSent + 250'000, 3'000, "heartbeat latency:0.25ms id:2", Level::Log, true},
             Case{"stamped, the reader held 450 ms", kSent, kSent + 390'000'000, 450'000,
                  "heartbeat latency:390.00ms id:2", Level::Log, true},
             Case{"stamped slow echo", kSent, kSent + 420'000'000, 421'000, "heartbeat latency:420.00ms id:2",
                  Level::Wrn, true},
             Case{"no receive stamp", kSent, 0, 3'000, "heartbeat latency:3.00ms id:2", Level::Log, false},
             Case{"no send stamp", 0, kSent, 3'000, "heartbeat latency:3.00ms id:2", Level::Log, false},
             Case{"clock stepped back", kSent, kSent - 1'000, 3'000, "heartbeat latency:3.00ms id:2", Level::Log, false},
             Case{"clock stepped forward", kSent, kSent + 5'000'000, 3'000, "heartbeat latency:3.00ms id:2", Level::Log,
                  false},
         }) {
        SCOPED_TRACE(c.name);
        ClearLines();
        // The monitor is shared by the process; resetting it for each case is what lets the counts
        // below be exactly 0 or 1.
        Monitor::LinkMonitor::Get().Reset();
        auto s = makeProbe();
        // Has to be set before the check starts, since Send notes the stamp as the HEART goes out.
        s->sendStampNs = c.sentNs;
        auto check = startCheck(*s, false, 0);
        s->now = 1 + c.measuredMicros;
        s->OnRecvPackage(packet(NetPackageFlag::HEART, 5, nettest::HeartBody(2)), c.arrivedNs);
        const auto lines = Matching("heartbeat latency");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_EQ(lines[0].level, c.level);
        const auto snapshot = Monitor::LinkMonitor::Get().Snapshot();
        EXPECT_EQ(snapshot.heartbeatsUnstamped, c.stamped ? 0 : 1);
        EXPECT_EQ(snapshot.heartbeatsLate, c.level == Level::Wrn ? 1 : 0);
        ASSERT_EQ(snapshot.heartbeat.count, 1);
        // Formats the monitor's own figure like the log line, which shows that both were given the
        // same chosen latency.
        EXPECT_EQ(fmt::format("heartbeat latency:{:.2f}ms id:2", snapshot.heartbeat.last), c.line);
        EXPECT_FALSE(snapshot.tcp) << "the base socket has no TCP view";
        finish(*s, check);
    }
}

TEST_F(SocketBase, UnansweredHeartbeatTimesOutWithoutClosing) {
    auto s = makeProbe();
    const auto started = nettest::Clock::now();
    auto check = startCheck(*s, false, 0);
    // The echo wait runs on real time: the probe's counter still stands at 1 here, so moving `now`
    // cannot bring the time-out forward.
    ASSERT_TRUE(WaitForLine("heartbeat timeout:2", 5s, Level::Err));
    // 100 ms early for the timer, 900 ms late for a loaded machine: 1 s or 4 s fails.
    EXPECT_GE(nettest::Clock::now() - started, 1900ms) << "the 2 s echo wait";
    EXPECT_LT(nettest::Clock::now() - started, 2900ms) << "the 2 s echo wait";
    ASSERT_TRUE(gc::test::PumpUntil([&] { return check.IsCompleted(); }, 2s));
    EXPECT_TRUE(s->closes.empty()) << "a heartbeat time-out does not close the socket";

    // A late echo finds the wait gone: no latency line.
    s->now = 2'000'000;
    s->EndWaitHeartId(2);
    EXPECT_EQ(Count("heartbeat latency"), 0);
    // The next check goes on with the next id.
    auto next = startCheck(*s, false, 1);
    // An id whose wait timed out is not used again, so a late echo of 2 cannot be taken for the
    // answer to this check.
    EXPECT_EQ(nettest::GetBE(s->Sent(1).body.data(), 4), 3u);
    finish(*s, next);
}

TEST_F(SocketBase, ForeignEchoesChangeNothing) {
    auto s = makeProbe(5);
    auto check = startCheck(*s, false, 0);
    const auto wrongId = nettest::HeartBody(9);
    const auto rightId = nettest::HeartBody(2);
    // Three bytes are too short for the four-byte id, even though the last one holds the awaited
    // value 2.
    const std::vector<uint8_t> shortBody{0, 0, 2};
    const auto minusOne = nettest::HeartBody(-1);
    s->now = 100;
    s->OnRecvPackage(packet(NetPackageFlag::HEART, 5, wrongId));
    s->OnRecvPackage(packet(NetPackageFlag::HEART, 6, rightId));  // another net id
    s->OnRecvPackage(packet(NetPackageFlag::HEART, 5, shortBody));
    s->OnRecvPackage(packet(NetPackageFlag::HEART, 5, minusOne));  // ids are positive: answers nothing
    EXPECT_FALSE(check.IsCompleted());
    EXPECT_EQ(Count("heartbeat latency"), 0);

    // The right echo still finds its wait open, so none of the packets above used it up. The
    // counter went from 1 to 100, and 99 µs prints as 0.10 ms.
    s->OnRecvPackage(packet(NetPackageFlag::HEART, 5, rightId));
    EXPECT_EQ(Count("heartbeat latency:0.10ms id:2"), 1);
    finish(*s, check);
}

TEST_F(SocketBase, BaseCloseReportsTheTotalOfAnOpenForcedCheckOnly) {
    {
        auto s = makeProbe();
        s->Close(false);
        EXPECT_EQ(Count("heartbeat"), 0) << "nothing awaited: nothing logged";
    }
    auto s = makeProbe();
    auto forced = startCheck(*s, true, 0);
    s->Close(false);
    // The total is logged by the close itself, before the sender wakes up.
    EXPECT_EQ(Count("heartbeat total cost "), 1);
    EXPECT_EQ(Count("heartbeat latency"), 0) << "a close answers the wait without a latency";
    ASSERT_TRUE(gc::test::PumpUntil([&] { return forced.IsCompleted(); }, 3s));
    // Read only after the sender's wait has run out, the moment at which an unanswered heartbeat
    // would log its time-out.
    EXPECT_EQ(Count("heartbeat timeout"), 0);
}

TEST_F(SocketBase, ChecksThatMustNotSendEndAtOnce) {
    struct Case {
        const char* name;
        bool offline, connecting, closed;
        int expectedCloses;
    };
    // The expected closes have different origins. With the network unreachable the check closes
    // the socket itself, in the closed case the one close is the test's own, and a connecting
    // socket is left open.
    for (const Case c : {Case{"network unreachable", true, false, false, 1}, Case{"connecting", false, true, false, 0},
                         Case{"already closed", false, false, true, 1}}) {
        SCOPED_TRACE(c.name);
        ClearLines();
        auto s = makeProbe();
        if (c.closed) s->Close(false);
        s->isConnecting(c.connecting);
        eng::network::ForceReachability(c.offline ? eng::network::Reachability::Offline
                                                  : eng::network::Reachability::LocalNetwork);
        auto check = s->HeartCheckImmediate(false);
        ASSERT_TRUE(gc::test::PumpUntil([&] { return check.IsCompleted(); }, 2s));
        gc::test::PumpFor(30ms);
        EXPECT_EQ(s->SentCount(), 0u);
        EXPECT_EQ(static_cast<int>(s->closes.size()), c.expectedCloses);
        if (c.offline) {
            EXPECT_EQ(Count("network not reachable: Offline", Level::Err), 1);
            EXPECT_FALSE(s->closes.at(0)) << "an unreachable network is not a close by the server";
        }
        // The wait was cancelled: a new non-forced check goes ahead.
        eng::network::ForceReachability(eng::network::Reachability::LocalNetwork);
        s->isConnecting(false);
        // Only the connecting case still has an open socket to try. Had its check left a wait
        // behind, this plain check would return without sending and startCheck would fail.
        if (!c.closed && !c.offline) {
            auto again = startCheck(*s, false, 0);
            finish(*s, again);
        }
    }
}

TEST_F(SocketBase, ReceivedPacketsAreDispatchedByKind) {
    struct Case {
        const char* name;
        uint8_t flag;
        int64_t netId;
        const char* line;  // nullptr: nothing logged
        std::vector<bool> closes;
        bool delivered;
    };
    // The bool in `closes` is the isServerClose argument: CLOSE and NO_INNER_SERVER count as
    // closed by the server, NO_GATE_CONNECT does not. An empty list means the socket must stay
    // open.
    const std::vector<Case> cases{
        {"CLOSE", NetPackageFlag::CLOSE, 5, "server disconnected...", {true}, false},
        {"NO_INNER_SERVER", NetPackageFlag::NO_INNER_SERVER, 5, "server disconnected...", {true}, false},
        {"CLOSE for another net id", NetPackageFlag::CLOSE, 4, nullptr, {}, false},
        {"NO_GATE_CONNECT", NetPackageFlag::NO_GATE_CONNECT, 5, "gate disconnected...", {false}, false},
        {"MSG", NetPackageFlag::MSG, 5, nullptr, {}, true},
        {"MSG for another net id", NetPackageFlag::MSG, 7, nullptr, {}, false},
        {"SYN", NetPackageFlag::SYN, 5, nullptr, {}, false},
        {"ACK", NetPackageFlag::ACK, 5, nullptr, {}, false},
        {"PING", NetPackageFlag::PING, 5, nullptr, {}, false},
        {"unknown code", 200, 5, nullptr, {}, false},
    };
    const std::vector<uint8_t> body{1, 2, 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLines();
        auto s = makeProbe(5);
        std::vector<std::vector<uint8_t>> got;
        s->SetOnRecv([&](std::span<const uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
        s->OnRecvPackage(packet(c.flag, c.netId, body));
        // Compares the whole list, so a second close or one with the wrong reason fails as well.
        EXPECT_EQ(s->closes, c.closes);
        // Index 0 requires the expected line to be the first one logged.
        if (c.line) EXPECT_EQ(IndexOf(c.line), 0);
        else EXPECT_TRUE(Lines().empty());
        if (c.delivered) {
            // No pumping comes before this: the base hands the body to the receive callback within
            // OnRecvPackage.
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], body);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
}

TEST_F(SocketBase, BaseConnectIsNotImplemented) {
    auto s = makeProbe();
    // The error is carried by the task, which is complete on return: Connect itself does not
    // throw, Result() does.
    auto t = s->Connect("127.0.0.1", 1, 0, 1.0f, {});
    ASSERT_TRUE(t.IsCompleted());
    EXPECT_THROW(t.Result(), NotImplementedError);
}

// ---- endpoint resolution ----

namespace {

// Scripted lookup: it keeps the names it was asked for and either returns `answer` in the given
// order or throws when `fail` is set.
struct FakeDns {
    std::vector<std::string> asked;
    std::vector<asio::ip::address> answer;
    bool fail = false;
};

class Resolve : public ::testing::Test {
protected:
    // The lookup is static state of AKcpSocket, and this lambda holds the fixture's `this`.
    // TearDown has to remove it, or a later resolution would call into a destroyed fixture.
    void SetUp() override {
        AKcpSocket::SetDnsLookup([this](const std::string& host) {
            dns.asked.push_back(host);
            if (dns.fail) throw std::system_error(std::make_error_code(std::errc::host_unreachable), "lookup");
            return dns.answer;
        });
    }
    void TearDown() override { AKcpSocket::SetDnsLookup(nullptr); }
    FakeDns dns;
};

asio::ip::address addr(const char* text) { return asio::ip::make_address(text); }

}  // namespace

// Text that parses as an IPv4 or IPv6 address becomes the endpoint directly; the empty list of
// asked names proves that no lookup took place.
TEST_F(Resolve, LiteralAddressesNeverConsultTheLookup) {
    for (const char* literal : {"127.0.0.1", "::1", "10.1.2.3", "fe80::1"}) {
        const auto ep = AKcpSocket::ResolveEndPoint(literal, 5000);
        EXPECT_EQ(ep.address(), addr(literal));
        EXPECT_EQ(ep.port(), 5000);
    }
    EXPECT_TRUE(dns.asked.empty());
}

TEST_F(Resolve, NamesPreferTheFamilyThenFallBack) {
    struct Case {
        const char* name;
        std::string host;
        std::vector<asio::ip::address> answer;
        std::string asked;
        asio::ip::address expected;
    };
    const std::vector<Case> cases{
        {"IPv4 preferred over an earlier IPv6", "gw.test", {addr("::2"), addr("10.0.0.9"), addr("10.0.0.8")}, "gw.test",
         addr("10.0.0.9")},
        {"only IPv6: the first one", "gw.test", {addr("::2"), addr("::3")}, "gw.test", addr("::2")},
        {"an ipv6 family word prefers IPv6", "gw.test&&ipv6", {addr("10.0.0.9"), addr("::4")}, "gw.test", addr("::4")},
        {"ipv6 preferred, only IPv4 there", "gw.test&&ipv6", {addr("10.0.0.7")}, "gw.test", addr("10.0.0.7")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's record lasts through the loop, so it is emptied for the single-lookup
        // check below.
        dns.asked.clear();
        dns.answer = c.answer;
        const auto ep = AKcpSocket::ResolveEndPoint(c.host, 443);
        EXPECT_EQ(ep.address(), c.expected);
        EXPECT_EQ(ep.port(), 443);
        ASSERT_EQ(dns.asked.size(), 1u);
        EXPECT_EQ(dns.asked[0], c.asked);
    }
}

TEST_F(Resolve, FailuresNameTheHostAsGiven) {
    dns.answer = {};
    try {
        (void)AKcpSocket::ResolveEndPoint("gw.test&&ipv6", 5000);
        ADD_FAILURE() << "no address must fail";
    } catch (const std::exception& e) {
        // The message keeps the suffix and the port, so it shows the configured text and not the
        // shortened name that was looked up.
        EXPECT_STREQ(e.what(), "Unable to resolve server address:gw.test&&ipv6:5000");
    }
    dns.fail = true;
    // An exception thrown by the lookup keeps its type and is not turned into the no-address error
    // above.
    EXPECT_THROW((void)AKcpSocket::ResolveEndPoint("gw.test", 5000), std::system_error) << "the lookup's own failure";
    // Ports run up to 65535, so 65536 is the first one too large. A literal address keeps the
    // lookup, still set to fail, out of this check.
    for (int port : {-1, 65536, 1 << 20}) EXPECT_THROW((void)AKcpSocket::ResolveEndPoint("127.0.0.1", port), std::invalid_argument);
}
