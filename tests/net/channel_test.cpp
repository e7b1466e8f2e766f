// The channel: its own state (ids, data bag, last-receive time, hook, epoch), bad input, and the
// connection policy against the simulator over loopback: retries, refusals, reconnects, server
// closes, duplicate close reports, closing at every stage, and the reachability wait.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Assets/script/Net/Kcp/KcpChannel.h"
#include "Engine/core/clock.hpp"
#include "Engine/runtime/async.hpp"
#include "Tools/gateway-sim/gateway_sim.hpp"
#include "tests/net/net_test_util.hpp"
#include "tests/support/gateway.hpp"

using namespace std::chrono_literals;
using nettest::Clock;
using nettest::Level;

namespace {

// Passed to each channel made here; the simulator's trace has to report the same number back as a
// message's server id.
constexpr int32_t kServerId = 40372;

// One SYN as the simulator received it. The gaps between arrival times measure the retry delays,
// and the net id shows what the channel presented: 0 on a first connect, its kept id on a
// reconnect.
struct SynSeen {
    Clock::time_point at;
    int64_t netId;
};

// A simulator that records when each SYN arrived.
class TracedSim {
public:
    // The callback captures this and fills both lists under the mutex, so a test may read them
    // while packets are still being traced.
    explicit TracedSim(gcsim::SimOptions o = {}) : sim(o) {
        sim.SetTrace([this](const gcsim::TraceEvent& e) {
            // Packets sent by the simulator are left out, so its own replies are not counted as
            // attempts or messages.
            if (e.direction != gcsim::Direction::In) return;
            std::lock_guard lock(mutex);
            if (e.flag == gcsim::kind::SYN) syns.push_back({Clock::now(), e.netId});
            if (e.flag == gcsim::kind::MSG) msgs.push_back(e);
        });
        // Started only once the trace is set, so that the first SYN cannot slip past it.
        sim.Start();
    }
    // Returns a copy taken under the lock, so a caller can index it while further SYNs arrive.
    std::vector<SynSeen> Syns() {
        std::lock_guard lock(mutex);
        return syns;
    }
    std::vector<gcsim::TraceEvent> Msgs() {
        std::lock_guard lock(mutex);
        return msgs;
    }
    // Counts connections, not packets: a test that expects no second socket looks here, since a
    // new connection shows even if its SYN was not traced.
    uint64_t Accepted() const { return sim.Counters().connectionsAccepted; }

    gcsim::GatewaySim sim;
    std::mutex mutex;
    std::vector<SynSeen> syns;
    std::vector<gcsim::TraceEvent> msgs;
};

using gc::test::AfterHandshake;
using gc::test::Refusing;

// The long-silence hook and the DNS lookup are static, shared by all channels, so the fixture
// clears them around each test.
class Channel : public nettest::NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        // Handlers left by an earlier test's channels would otherwise add to the count that the
        // shared-hook test compares with 2.
        KcpChannel::OnLongTimeNoMsgCall.Reset();
    }
    void TearDown() override {
        // A test's lookup may capture its locals by reference, and those are gone by now; the next
        // test must not call it.
        AKcpSocket::SetDnsLookup(nullptr);
        NetFixture::TearDown();
    }

    static std::shared_ptr<KcpChannel> NewChannel() { return std::make_shared<KcpChannel>(kServerId); }

    // Pumps the main thread until the channel's Connect ends.
    static bool Await(eng::Task<bool>& t, std::chrono::milliseconds timeout = 40s) {
        // Pumping is needed because the connection policy runs jobs on the main thread; blocking
        // here would stop the very work that is awaited.
        EXPECT_TRUE(gc::test::PumpUntil([&] { return t.IsCompleted(); }, timeout)) << "Connect did not end";
        // The order matters: the result is read only when the task has completed, and a time-out
        // counts as false.
        return t.IsCompleted() && t.Result();
    }

    // Keeps the order of the log, so a test can compare the whole list and catch an extra or
    // misplaced line. Without a level, lines of every level are returned.
    static std::vector<std::string> Texts(std::optional<Level> level = std::nullopt) {
        std::vector<std::string> out;
        for (auto& l : Lines())
            if (!level || l.level == *level) out.push_back(l.text);
        return out;
    }
    // Compares whole lines, where Count is also given fragments such as "tryNum=3".
    static int Exactly(const std::string& text) {
        int n = 0;
        for (auto& t : Texts())
            if (t == text) ++n;
        return n;
    }
};

}  // namespace

// A channel counts as connecting from construction, before Connect is called, and Close clears
// that state. IsConnecting alone therefore does not prove that an attempt is running.
TEST_F(Channel, NewChannelIsConnectingOpenAndWithoutId) {
    auto c = NewChannel();
    EXPECT_TRUE(c->IsConnecting());
    EXPECT_FALSE(c->IsClose());
    EXPECT_EQ(c->NetId(), 0);
    EXPECT_EQ(c->TargetServerId(), kServerId);
    EXPECT_EQ(c->RemoteAddress(), "");
    EXPECT_FALSE(c->routerEndPoint().has_value());
    EXPECT_EQ(c->CurrentSocket(), nullptr);
    c->Output(std::vector<uint8_t>{1, 2, 3});  // no socket: nothing is sent, nothing fails
    EXPECT_THROW(c->Write(TempNetPackage(NetPackageFlag::MSG, 0, 0)), NotImplementedError);
    c->Close();
    EXPECT_TRUE(c->IsClose());
    EXPECT_FALSE(c->IsConnecting());
    c->Close();  // again: no effect
    EXPECT_TRUE(c->IsClose());
}

// The clock is a test clock, so the offsets below are exact to the nanosecond and do not depend on
// the machine's speed.
TEST_F(Channel, LastMessageTimeStartsFiveSecondsAheadAndTruncatesTowardZero) {
    eng::clock::CivilTime start;
    start.year = 2025;
    start.month = 6;
    start.day = 1;
    start.hour = 12;
    eng::clock::ScopedTestClock clock(start);
    auto c = NewChannel();
    struct Case {
        std::chrono::nanoseconds after;  // since construction
        int64_t seconds;
    };
    // The value is now minus (construction + 5 s), cut toward zero. At +100 ns that is -4.9999999
    // s, which gives -4 where rounding down would give -5; at +4 s + 100 ns it is -0.9999999 s and
    // gives 0. Just before +6 s it is still 0.
    const std::vector<Case> cases{{100ns, -4},          {4s, -1},         {4s + 100ns, 0},
                                  {5s, 0},              {6s - 100ns, 0},  {6s, 1},
                                  {10s + 900ms, 5}};
    std::chrono::nanoseconds at{0};
    for (const Case& k : cases) {
        // The offsets count from construction but the clock moves by steps, so only the difference
        // is added; the cases must stay in ascending order.
        clock.Advance(k.after - at);
        at = k.after;
        EXPECT_EQ(c->GetLastMessageTimeSecond(eng::clock::UtcNow()), k.seconds) << "at +" << k.after.count() << " ns";
    }
    // A message body, or the hook, moves the last-receive time to now.
    c->HandleRecv(std::vector<uint8_t>{9});
    EXPECT_EQ(c->GetLastMessageTimeSecond(eng::clock::UtcNow()), 0);
    // Makes the two channels differ before the hook runs: the first would now read 3 and the new
    // one -5. Both reading 0 afterwards shows that the hook reached each of them.
    clock.Advance(3s);
    auto other = NewChannel();
    KcpChannel::OnLongTimeNoMsgCall.Invoke();
    EXPECT_EQ(c->GetLastMessageTimeSecond(eng::clock::UtcNow()), 0);
    EXPECT_EQ(other->GetLastMessageTimeSecond(eng::clock::UtcNow()), 0);
}

// Each new channel adds a handler to one static hook, and Close empties the whole hook instead of
// removing its own handler. A channel that stays open then no longer has its last-receive time
// moved by the hook.
TEST_F(Channel, CloseOfAnyChannelEmptiesTheSharedHook) {
    auto a = NewChannel();
    auto b = NewChannel();
    EXPECT_EQ(KcpChannel::OnLongTimeNoMsgCall.Count(), 2u);
    a->Close();
    EXPECT_FALSE(KcpChannel::OnLongTimeNoMsgCall.HasValue()) << "b's handler goes too";
    KcpChannel::OnLongTimeNoMsgCall.Invoke();  // none: nothing runs
    // A handler of a channel that is gone does nothing.
    {
        // The only owner ends with this block, without a Close, so the Invoke below must cope with
        // a handler whose channel has been destroyed.
        auto gone = NewChannel();
    }
    KcpChannel::OnLongTimeNoMsgCall.Invoke();
}

// A missing key gives the type's empty value (0, false, "" or a null pointer), while a key that
// holds another type throws.
TEST_F(Channel, DataBagKeepsTheLastValueAndChecksTypes) {
    auto c = NewChannel();
    EXPECT_EQ(c->GetData<int>("missing"), 0);
    EXPECT_EQ(c->GetData<bool>("missing"), false);
    EXPECT_EQ(c->GetData<std::string>("missing"), "");
    EXPECT_EQ(c->GetData<std::shared_ptr<int>>("missing"), nullptr);
    c->SetData("n", 1);
    c->SetData("n", 2);
    EXPECT_EQ(c->GetData<int>("n"), 2);
    // A string literal has to be stored as std::string, or the read below would throw
    // bad_any_cast.
    c->SetData("name", "gateway");
    EXPECT_EQ(c->GetData<std::string>("name"), "gateway");
    // The type must match exactly: a stored int is not widened to int64_t.
    EXPECT_THROW((void)c->GetData<int64_t>("n"), std::bad_any_cast);
    EXPECT_THROW((void)c->GetData<int>("name"), std::bad_any_cast);
}

TEST_F(Channel, TimeMillisCountsFromLocalMidnightOfTheEpoch) {
    using std::chrono::system_clock;
    const auto unix0 = system_clock::from_time_t(0);
    std::tm local{};
    const std::time_t zero = 0;
    // The offset is taken at time 0, not today, because the zone's offset in 1970 can differ from
    // the present one, for instance through summer time.
    localtime_r(&zero, &local);
    const int64_t offsetMs = static_cast<int64_t>(local.tm_gmtoff) * 1000;
    // With a zone one hour east of UTC, tm_gmtoff is 3600, the offset is 3600000 ms, and one
    // second after the Unix epoch gives 3601000.
    EXPECT_EQ(KcpChannel::TimeMillis(unix0 + 1s), 1000 + offsetMs);
    const auto t = system_clock::now();
    // The offset cancels out in a difference, so intervals are plain milliseconds in any zone.
    EXPECT_EQ(KcpChannel::TimeMillis(t + 1500ms) - KcpChannel::TimeMillis(t), 1500);
}

TEST_F(Channel, InputThatCanNeverConnectEndsAtOnceWithAnError) {
    struct Case {
        std::string host;
        int32_t port;
        const char* line;
    };
    const std::vector<Case> cases{{"", 5000, "connect server failed...empty host"},
                                  {"127.0.0.1", 0, "connect server failed...127.0.0.1:0 port out of range 1-65535"},
                                  {"127.0.0.1", -1, "connect server failed...127.0.0.1:-1 port out of range 1-65535"},
                                  {"127.0.0.1", 65536, "connect server failed...127.0.0.1:65536 port out of range 1-65535"},
                                  {"127.0.0.1", 1 << 30, "port out of range"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        ClearLines();
        auto c = NewChannel();
        auto t = c->Connect(k.host, k.port);
        // Checked without pumping: Connect must have finished by the time it returns, so bad input
        // costs neither a retry nor a delay.
        ASSERT_TRUE(t.IsCompleted());
        EXPECT_FALSE(t.Result());
        EXPECT_EQ(Count(k.line, Level::Err), 1);
        EXPECT_EQ(c->CurrentSocket(), nullptr);
    }
}

TEST_F(Channel, UnresolvableHostRunsOutOfRetriesWithoutCrashing) {
    // Atomic, so that the count holds whichever thread the lookup is called on.
    std::atomic<int> lookups{0};
    AKcpSocket::SetDnsLookup([&](const std::string&) {
        ++lookups;
        return std::vector<asio::ip::address>{};
    });
    auto c = NewChannel();
    auto t = c->Connect("gw.invalid", 5000);
    EXPECT_FALSE(Await(t));
    // One lookup for each attempt: the first and four retries. A failed resolution is treated like
    // any other failed attempt and not remembered.
    EXPECT_EQ(lookups.load(), 5);
    EXPECT_EQ(Count("connect server failed...:0 tryNum=", Level::Err), 5);
    int unresolved = 0;
    // rfind with position 0 tests for a prefix, so the line may carry further text after the port.
    for (const auto& e : EngineErrors())
        if (e.rfind("Unable to resolve server address:gw.invalid:5000", 0) == 0) ++unresolved;
    EXPECT_EQ(unresolved, 5);
}

TEST_F(Channel, SilentGatewayGetsExactlyFiveAttempts) {
    TracedSim gw(AfterHandshake(gcsim::Scenario::Silent));
    auto c = NewChannel();
    const auto t0 = Clock::now();
    auto t = c->Connect("127.0.0.1", gw.sim.Port());
    EXPECT_FALSE(Await(t, 60s));
    const auto took = Clock::now() - t0;
    // 5 s, then four times 1 s of delay and a 3 s attempt: 21 s. Each bound allows 0.1 s early
    // (timer granularity) and the upper ones 0.9 s late per gap, 1.9 s in all (a loaded 2-core
    // machine under the sanitizers), below the 1 s that the smallest change (the retry delay or an
    // attempt's time-out doubled, or halved) moves a gap by.
    EXPECT_GE(took, 20900ms);
    EXPECT_LT(took, 22900ms);
    const auto failures = Matching("connect server failed...", Level::Err);
    ASSERT_EQ(failures.size(), 5u);
    // The number logged is the count of retries left after the failure, so it runs 4, 3, 2, 1, 0.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(failures[i].text, "connect server failed...:0 tryNum=" + std::to_string(4 - i));
    const auto syns = gw.Syns();
    // Five SYNs on five connections means one SYN per attempt; a SYN sent again within an attempt
    // would lengthen the list and spoil the gaps measured below.
    ASSERT_EQ(syns.size(), 5u);
    EXPECT_EQ(gw.Accepted(), 5u);
    EXPECT_GE(syns[1].at - syns[0].at, 5900ms) << "the first attempt's 5 s time-out, then 1 s of delay";
    EXPECT_LT(syns[1].at - syns[0].at, 6900ms) << "the first attempt's 5 s time-out, then 1 s of delay";
    for (int i = 2; i < 5; ++i) {
        EXPECT_GE(syns[i].at - syns[i - 1].at, 3900ms) << "attempt " << i << ": a 3 s time-out, then 1 s of delay";
        EXPECT_LT(syns[i].at - syns[i - 1].at, 4900ms) << "attempt " << i << ": a 3 s time-out, then 1 s of delay";
    }
    EXPECT_FALSE(c->IsClose()) << "a channel that gave up stays open";
    EXPECT_FALSE(c->IsConnecting());
}

// These two refusals are final: Connect ends with four retries unspent, unlike NO_GATE_CONNECT,
// which is tried again.
TEST_F(Channel, RefusalGivesUpAtOnce) {
    for (const uint8_t kind : {NetPackageFlag::NO_INNER_SERVER, NetPackageFlag::CLOSE}) {
        SCOPED_TRACE(static_cast<int>(kind));
        ClearLines();
        TracedSim gw(Refusing(kind));
        auto c = NewChannel();
        const auto t0 = Clock::now();
        auto t = c->Connect("127.0.0.1", gw.sim.Port());
        EXPECT_FALSE(Await(t));
        // Shorter than the 1 s retry delay, so a Connect that waited before giving up would fail
        // here.
        EXPECT_LT(Clock::now() - t0, 900ms);
        EXPECT_EQ(Texts(Level::Err), std::vector<std::string>{"connect server failed...:0 tryNum=4"});
        // Longer than the retry delay, so a retry still pending after Connect returned would have
        // opened its socket by now.
        gc::test::PumpFor(1200ms);
        EXPECT_EQ(gw.Accepted(), 1u) << "no second socket";
    }
}

TEST_F(Channel, GateRefusalIsRetriedAndSuccessRestoresTheRetryBudget) {
    TracedSim gw(Refusing(NetPackageFlag::NO_GATE_CONNECT, 1));
    auto c = NewChannel();
    auto t = c->Connect("127.0.0.1", gw.sim.Port());
    EXPECT_TRUE(Await(t));
    auto syns = gw.Syns();
    ASSERT_EQ(syns.size(), 2u);
    EXPECT_GE(syns[1].at - syns[0].at, 990ms);
    EXPECT_LT(syns[1].at - syns[0].at, 1500ms) << "a reachable network adds no wait";
    EXPECT_EQ(Count("connect server failed...:0 tryNum=4", Level::Err), 1);
    ASSERT_TRUE(c->routerEndPoint().has_value());
    EXPECT_EQ(c->routerEndPoint()->port(), gw.sim.Port());
    EXPECT_FALSE(c->IsConnecting());

    // The retry used one of four; the success gave all four back: a later reconnect that is
    // refused for good logs tryNum=4 again.
    gw.sim.SetOptions(Refusing(NetPackageFlag::NO_INNER_SERVER));
    // The new options are set before the drop, so the reconnect that the channel starts by itself
    // meets the final refusal.
    gw.sim.Disconnect(gw.sim.Counters().connections.back().id);
    // Waits for two lines because the refused first attempt has already logged one; the short pump
    // after it lets any surplus line appear before the exact counts.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return Count("connect server failed", Level::Err) >= 2; }, 10s));
    gc::test::PumpFor(300ms);
    EXPECT_EQ(Count("connect server failed...:0 tryNum=4", Level::Err), 2);
    EXPECT_EQ(Count("tryNum=3"), 0);
    EXPECT_FALSE(c->IsClose());
    EXPECT_FALSE(c->IsConnecting());
}

TEST_F(Channel, ReconnectAfterADropPresentsTheFirstNetId) {
    auto options = AfterHandshake(gcsim::Scenario::Drop, 0.3, 1);
    options.freshNetId = true;  // the gateway hands out a new id on every handshake
    TracedSim gw(options);
    auto c = NewChannel();
    auto t = c->Connect("127.0.0.1", gw.sim.Port());
    ASSERT_TRUE(Await(t));
    // Saved before the simulator drops the connection, to be compared with what the reconnect
    // sends and what the channel holds afterwards.
    const int64_t firstId = c->NetId();
    EXPECT_NE(firstId, 0);
    const auto firstSocket = c->CurrentSocket();

    ASSERT_TRUE(WaitForLine("on kcp socket disconnect...", 5s, Level::Err));
    // The reconnect's delay began in the main-thread job that logged the line, just drained.
    const auto dropSeen = Clock::now();
    EXPECT_TRUE(c->IsConnecting()) << "reconnecting counts as connecting";
    // Both conditions are needed: the second SYN reaches the simulator before the handshake has
    // ended, and the checks on the new socket's id need the finished handshake.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return gw.Syns().size() == 2 && !c->IsConnecting(); }, 10s));
    const auto syns = gw.Syns();
    EXPECT_EQ(syns[0].netId, 0);
    EXPECT_EQ(syns[1].netId, firstId);
    // The 100 ms reconnect delay, then a loopback connect: 95 ms for a timer firing a little early,
    // 90 ms late at most (a loaded machine, the sanitizers), so that 50 ms or 200 ms fail.
    EXPECT_GE(syns[1].at - dropSeen, 95ms) << "the 100 ms reconnect delay";
    EXPECT_LT(syns[1].at - dropSeen, 190ms) << "the 100 ms reconnect delay";
    EXPECT_NE(c->CurrentSocket(), firstSocket);
    EXPECT_NE(c->CurrentSocket()->NetId(), firstId) << "the new handshake gave the socket another id";
    EXPECT_EQ(c->NetId(), firstId) << "the channel keeps the first one";
    EXPECT_EQ(Exactly("on kcp socket disconnect..."), 1);
    EXPECT_EQ(Count("connect server failed"), 0);
    c->Close();
}

// Here the close packet comes after a successful handshake. It ends the channel for good, whereas
// a plain drop starts a reconnect.
TEST_F(Channel, ServerCloseEndsTheChannelWithoutReconnect) {
    for (const auto s : {gcsim::Scenario::SendClose, gcsim::Scenario::SendNoInnerServer}) {
        SCOPED_TRACE(std::string(gcsim::ScenarioName(s)));
        ClearLines();
        TracedSim gw(AfterHandshake(s, 0.2));
        auto c = NewChannel();
        auto t = c->Connect("127.0.0.1", gw.sim.Port());
        ASSERT_TRUE(Await(t));
        ASSERT_TRUE(gc::test::PumpUntil([&] { return c->IsClose(); }, 5s));
        // The full list is compared, so an additional error line or the reverse order fails too.
        EXPECT_EQ(Texts(Level::Err), (std::vector<std::string>{"on kcp socket disconnect...", "server disconnected...."}));
        // Well past the 100 ms reconnect delay, so a reconnect that was wrongly scheduled would
        // show as a second connection.
        gc::test::PumpFor(600ms);
        EXPECT_EQ(gw.Accepted(), 1u) << "no new socket";
        EXPECT_FALSE(c->IsConnecting());
    }
}

TEST_F(Channel, TwoCloseReportsFromTwoThreadsGiveOneReconnect) {
    TracedSim gw;
    auto c = NewChannel();
    auto t = c->Connect("127.0.0.1", gw.sim.Port());
    ASSERT_TRUE(Await(t));
    auto socket = c->CurrentSocket();
    // Acts as a starting gate: each thread counts itself in and spins until both are there, so the
    // two Close calls come as close together as possible.
    std::atomic<int> ready{0};
    auto closer = [&] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        socket->Close(false);
    };
    // Both reports are made before the main thread handles either.
    std::thread a(closer), b(closer);
    // Joining without pumping keeps the main thread from handling the first report before the
    // second has been made.
    a.join();
    b.join();
    ASSERT_TRUE(gc::test::PumpUntil([&] { return gw.Syns().size() == 2 && !c->IsConnecting(); }, 10s));
    // Gives a second reconnect, with its 100 ms delay, time to appear before the counts are
    // checked.
    gc::test::PumpFor(500ms);
    EXPECT_EQ(Exactly("on kcp socket disconnect..."), 1);
    EXPECT_EQ(gw.Syns().size(), 2u);
    EXPECT_EQ(gw.Accepted(), 2u);
    c->Close();
}

TEST_F(Channel, CloseDuringTheRetryDelayEndsWithoutAnotherSocket) {
    TracedSim gw(Refusing(NetPackageFlag::NO_GATE_CONNECT));
    auto c = NewChannel();
    auto t = c->Connect("127.0.0.1", gw.sim.Port());
    // This line is logged when the first attempt has failed, so the channel is now inside its 1 s
    // retry delay.
    ASSERT_TRUE(WaitForLine("connect server failed...:0 tryNum=4", 5s));
    EXPECT_FALSE(c->IsConnecting()) << "between attempts";
    const auto t0 = Clock::now();
    c->Close();
    EXPECT_FALSE(Await(t, 2s));
    // Half the retry delay: Close has to cut the wait short, not just be noticed when the delay
    // runs out.
    EXPECT_LT(Clock::now() - t0, 500ms);
    gc::test::PumpFor(1500ms);
    EXPECT_EQ(gw.Accepted(), 1u);
    EXPECT_EQ(Count("connect server failed"), 1);
}

TEST_F(Channel, CloseDuringAnAttemptEndsItQuietly) {
    TracedSim gw(AfterHandshake(gcsim::Scenario::Silent));
    auto c = NewChannel();
    auto t = c->Connect("127.0.0.1", gw.sim.Port());
    // The simulator has the SYN and will not answer, so the attempt is now waiting within its 5 s
    // time-out.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return gw.Syns().size() == 1; }, 5s));
    EXPECT_TRUE(c->IsConnecting());
    const auto t0 = Clock::now();
    c->Close();
    EXPECT_FALSE(Await(t, 3s));
    // Far below the 5 s time-out, so the attempt must have been ended by Close.
    EXPECT_LT(Clock::now() - t0, 1s);
    ASSERT_TRUE(gw.sim.WaitFor([](const gcsim::SimCounters& k) { return k.connectionsClosed == 1; }, 5s))
        << "the attempt's socket is closed";
    // A close asked for by the caller is neither a failed attempt nor a lost connection, so
    // neither line may be logged.
    EXPECT_EQ(Count("connect server failed"), 0);
    EXPECT_EQ(Count("on kcp socket disconnect"), 0);
    gc::test::PumpFor(300ms);
    EXPECT_EQ(gw.Accepted(), 1u);
}

TEST_F(Channel, RetryWaitsForReachabilityThenAttemptsAnyway) {
    TracedSim gw(Refusing(NetPackageFlag::NO_GATE_CONNECT, 1));
    // Only the reported state is offline; loopback still works. The first attempt goes out
    // regardless, and the retry is held back until its wait runs out, then succeeds.
    eng::network::ForceReachability(eng::network::Reachability::Offline);
    auto c = NewChannel();
    auto t = c->Connect("127.0.0.1", gw.sim.Port());
    ASSERT_TRUE(gc::test::PumpUntil([&] { return t.IsCompleted(); }, 15s));
    eng::network::ForceReachability(eng::network::Reachability::LocalNetwork);
    EXPECT_TRUE(t.Result());
    const auto syns = gw.Syns();
    ASSERT_EQ(syns.size(), 2u);
    // 1000 ms of delay, then 3000 / 30 = 100 passes of at least 15 ms each: 2.5 s, and up to
    // 1.4 s more for 100 main-thread hops and timers on a loaded machine; doubling (4 s) or
    // halving (1.75 s) the wait, its pass or the delay falls outside.
    EXPECT_GE(syns[1].at - syns[0].at, 2450ms);
    EXPECT_LT(syns[1].at - syns[0].at, 3900ms);
    c->Close();
}

TEST_F(Channel, OutputCarriesTheChannelIdsAndEchoesRefreshTheReceiveTime) {
    TracedSim gw;
    auto c = NewChannel();
    const auto created = Clock::now();
    auto t = c->Connect("127.0.0.1", gw.sim.Port());
    ASSERT_TRUE(Await(t));
    // The last-receive time starts 5 s ahead and a loopback connect takes far less, so the value
    // is still negative and the handshake has not refreshed it.
    EXPECT_LT(c->GetLastMessageTimeSecond(eng::clock::UtcNow()), 0) << "still in the start-up grace";
    const std::vector<uint8_t> body{'p', 'i', 'n', 'g'};
    c->Output(body);
    ASSERT_TRUE(gc::test::PumpUntil([&] { return !gw.Msgs().empty(); }, 5s));
    const auto m = gw.Msgs()[0];
    EXPECT_EQ(m.netId, c->NetId());
    EXPECT_EQ(m.serverId, kServerId);
    // Only the four body bytes are counted, not the ids sent along with them.
    EXPECT_EQ(m.bodyLength, 4);
    // The grace puts the last-receive time 5 s after the channel was made, so the value reaches
    // 0 by itself then: only a refresh makes it 0 well before.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return c->GetLastMessageTimeSecond(eng::clock::UtcNow()) >= 0; }, 6s));
    // Because the value is cut toward zero, it reads 0 by itself from just after 4 s, hence a
    // limit of 4 s and not 5 s.
    EXPECT_LT(Clock::now() - created, 4s) << "the echoed message refreshed the last-receive time";

    // A forced check through the channel.
    auto check = c->CheckNetAsync();
    // The line is awaited first and the task second, both by pumping, since the check has to
    // report its cost and also end.
    ASSERT_TRUE(WaitForLine("heartbeat total cost ", 5s));
    ASSERT_TRUE(gc::test::PumpUntil([&] { return check.IsCompleted(); }, 5s));
    c->Close();
}
