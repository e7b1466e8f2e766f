// What the channel, the socket and the log core report to the link monitor, against the
// simulator over loopback: connection states with attempts, drops with their causes and
// reconnects, refusals, heartbeat time-outs and stale echoes, and the console's lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Net/Kcp/KcpChannel.h"
#include "Tools/gateway-sim/gateway_sim.hpp"
#include "tests/net/net_test_util.hpp"
#include "tests/support/gateway.hpp"

using namespace std::chrono_literals;
using Monitor::LinkEvent;
using Monitor::LinkMonitor;
using Monitor::LinkState;

namespace {

using gc::test::AfterHandshake;

// Fixture for tests that run a real channel against a simulator. The monitor is one shared
// instance, so it is reset on both sides of a test. A test starts its simulator, connects through
// ConnectTo, pumps this thread until a monitor count or the channel shows the awaited event, and
// only then compares the snapshot and the timeline.
class LinkEvents : public nettest::NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        // This is a static member and outlives a channel, so it is reset to keep what an earlier
        // test attached out of this one.
        KcpChannel::OnLongTimeNoMsgCall.Reset();
        LinkMonitor::Get().Reset();
    }
    void TearDown() override {
        // The order matters: close first, then pump, so that what the close leaves for this thread
        // runs before the reset below and does not land in the next test's counts. The channel is
        // null if a test ended before ConnectTo.
        if (channel) channel->Close();
        gc::test::PumpFor(50ms);
        LinkMonitor::Get().Reset();
        NetFixture::TearDown();
    }

    // Returns true only for a connect that finished and succeeded. The channel stays in the
    // fixture, so TearDown closes it even after an ASSERT has left the test early. A second call
    // replaces the channel of the first.
    bool ConnectTo(gcsim::GatewaySim& sim) {
        channel = std::make_shared<KcpChannel>(7);
        auto t = channel->Connect("127.0.0.1", sim.Port());
        // The wait pumps because the connect needs this thread to run its queued work. It is an
        // EXPECT since ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(gc::test::PumpUntil([&] { return t.IsCompleted(); }, 40s));
        // Completion is tested first, so after a time-out the result of an unfinished task is not
        // asked for.
        return t.IsCompleted() && t.Result();
    }

    // The state changes of the timeline as "state/attempt/cause".
    static std::vector<std::string> States() {
        std::vector<std::string> out;
        for (const auto& e : LinkMonitor::Get().Timeline()) {
            if (e.kind != LinkEvent::Kind::State) continue;
            std::string s = Monitor::LinkStateName(e.state);
            // Attempt 0 and an empty cause are left out: attempt 1 while connecting gives
            // "connecting/1", a plain connect gives "connected", and giving up with a cause gives
            // "gave up/" and the cause.
            if (e.attempt) s += "/" + std::to_string(e.attempt);
            if (!e.cause.empty()) s += "/" + e.cause;
            out.push_back(s);
        }
        return out;
    }

    std::shared_ptr<KcpChannel> channel;
};

}  // namespace

TEST_F(LinkEvents, DropIsAnOutageWithItsCauseUntilTheReconnect) {
    gc::test::RunningSim sim(AfterHandshake(gcsim::Scenario::Drop, 0.3, 1));
    ASSERT_TRUE(ConnectTo(sim));
    // The reconnect count rises only once the link is connected again, so after this wait the
    // whole sequence compared below is in the timeline.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return LinkMonitor::Get().Snapshot().reconnectCount == 1; }, 10s));
    const auto s = LinkMonitor::Get().Snapshot();
    EXPECT_EQ(s.state, LinkState::Connected);
    EXPECT_EQ(s.outageCount, 1);
    ASSERT_EQ(s.outages.size(), 1u);
    EXPECT_EQ(s.outages[0].cause, "peer closed the connection");
    ASSERT_TRUE(s.outages[0].reconnectSeconds.has_value());
    // The bound lies 10 ms under the 100 ms wait to leave room for timer and clock differences.
    EXPECT_GE(*s.outages[0].reconnectSeconds, 0.09) << "the reconnect waits 100 ms";
    EXPECT_LT(*s.outages[0].reconnectSeconds, 5.0);
    // Reconnecting appears twice: the drop itself is recorded with its cause and no attempt, then
    // the new attempt with its number and no cause.
    EXPECT_EQ(States(), (std::vector<std::string>{"connecting/1", "connected", "reconnecting/peer closed the connection",
                                                  "reconnecting/1", "connected"}));
}

TEST_F(LinkEvents, ServerCloseAndRefusalEndTheLinkWithTheirReasons) {
    {
        // The inner scope stops this simulator before the second one starts.
        gc::test::RunningSim sim(AfterHandshake(gcsim::Scenario::SendClose, 0.2));
        ASSERT_TRUE(ConnectTo(sim));
        ASSERT_TRUE(gc::test::PumpUntil([&] { return channel->IsClose(); }, 5s));
        EXPECT_EQ(States(), (std::vector<std::string>{"connecting/1", "connected", "closed/server sent CLOSE"}));
        // The link had been connected, so a close by the server counts as an outage even though no
        // reconnect follows.
        EXPECT_EQ(LinkMonitor::Get().Snapshot().outageCount, 1);
    }
    // Without this reset the states and the outage of the first half would show up in the second
    // half's comparisons.
    LinkMonitor::Get().Reset();
    {
        gcsim::SimOptions o = AfterHandshake(gcsim::Scenario::Refuse);
        // This refusal is final: the timeline shows one attempt and then giving up. The refusal
        // used in RetriesCountTheirAttempts is tried again instead.
        o.refuseWith = gcsim::kind::NO_INNER_SERVER;
        gc::test::RunningSim sim(o);
        EXPECT_FALSE(ConnectTo(sim));
        EXPECT_EQ(States(), (std::vector<std::string>{"connecting/1", "gave up/the gateway refused the link"}));
        EXPECT_EQ(LinkMonitor::Get().Snapshot().outageCount, 0) << "never connected: no outage";
    }
}

TEST_F(LinkEvents, RetriesCountTheirAttempts) {
    gcsim::SimOptions o = AfterHandshake(gcsim::Scenario::Refuse);
    o.refuseWith = gcsim::kind::NO_GATE_CONNECT;
    // Attempts 1 and 2 are refused and attempt 3 gets through, all within the one connect that
    // ConnectTo waits for. A refused attempt leaves no state of its own between the connecting
    // entries.
    o.refuseCount = 2;
    gc::test::RunningSim sim(o);
    ASSERT_TRUE(ConnectTo(sim));
    EXPECT_EQ(States(), (std::vector<std::string>{"connecting/1", "connecting/2", "connecting/3", "connected"}));
}

TEST_F(LinkEvents, TimedOutHeartbeatAndItsLateEchoAreCounted) {
    gcsim::SimOptions o = AfterHandshake(gcsim::Scenario::SlowHeart);
    o.heartDelaySeconds = 2.4;  // past the 2 s wait
    gc::test::RunningSim sim(o);
    ASSERT_TRUE(ConnectTo(sim));
    auto check = channel->CheckNetAsync();
    // The wait is for the stale echo, not for the check: the check ends at 2 s, the echo comes
    // about 0.4 s later. By then the time-out is already counted.
    ASSERT_TRUE(gc::test::PumpUntil([] { return LinkMonitor::Get().Snapshot().heartbeatsStale >= 1; }, 10s));
    const auto s = LinkMonitor::Get().Snapshot();
    EXPECT_GE(s.heartbeatsTimedOut, 1);
    EXPECT_EQ(s.heartbeat.count, 0) << "no echo came in time";
    EXPECT_EQ(s.state, LinkState::Connected) << "a missed heartbeat does not drop the link";
}

// Heartbeats one after the other, each checked at once instead of every 5 s: a check that gets
// no echo ends after its 2 s wait.
void checkHeartbeats(KcpChannel& channel, int count) {
    // The next heartbeat starts only after the last check has ended, so the waits add up. A failed
    // ASSERT leaves this helper only; the calling test goes on.
    for (int i = 0; i < count; ++i) {
        auto check = channel.CheckNetAsync();
        ASSERT_TRUE(gc::test::PumpUntil([&] { return check.IsCompleted(); }, 10s));
    }
}

std::vector<std::string> healthEvents() {
    std::vector<std::string> out;
    for (const auto& e : LinkMonitor::Get().Timeline())
        if (e.kind == LinkEvent::Kind::Health) out.push_back(std::string(Monitor::LinkHealthName(e.health)) + "/" + e.cause);
    return out;
}

TEST_F(LinkEvents, HeartbeatsWithoutEchoMakeTheConnectedLinkUnresponsive) {
    gc::test::RunningSim sim(AfterHandshake(gcsim::Scenario::NoHeartEcho));
    ASSERT_TRUE(ConnectTo(sim));
    // Taken after the connect, so the time measured below holds only the heartbeats.
    const auto t0 = std::chrono::steady_clock::now();
    checkHeartbeats(*channel, 3);
    const auto s = LinkMonitor::Get().Snapshot();
    EXPECT_EQ(s.health, Monitor::LinkHealth::Unresponsive);
    // A lower bound, since the link may record more time-outs than the three asked for here.
    EXPECT_GE(s.heartbeatsTimedOutInARow, 3);
    EXPECT_EQ(s.state, LinkState::Connected) << "the channel keeps the link";
    EXPECT_FALSE(channel->IsClose());
    EXPECT_EQ(healthEvents(), (std::vector<std::string>{"unresponsive/3 heartbeats timed out in a row"}));
    // Three waits of 2 s each, one after the other.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 5900ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST_F(LinkEvents, DroppedEchoesMakeTheLinkUnresponsiveUntilTheNextAnswer) {
    gcsim::SimOptions o;
    o.dropEchoPercent = 100;
    gc::test::RunningSim sim(o);
    ASSERT_TRUE(ConnectTo(sim));
    checkHeartbeats(*channel, 3);
    EXPECT_EQ(LinkMonitor::Get().Snapshot().health, Monitor::LinkHealth::Unresponsive);
    // Shows that the heartbeats reached the simulator and that the time-outs came from echoes it
    // held back.
    EXPECT_GE(sim.Counters().heartbeatEchoesDropped, 3u);

    o.dropEchoPercent = 0;
    // The options change while the simulator runs, so the same link recovers without a reconnect.
    sim.SetOptions(o);
    checkHeartbeats(*channel, 1);
    const auto s = LinkMonitor::Get().Snapshot();
    EXPECT_EQ(s.health, Monitor::LinkHealth::Ok);
    EXPECT_EQ(s.heartbeatsTimedOutInARow, 0);
    EXPECT_GE(s.heartbeat.count, 1);
    // One event for each turn: the answer that ends the run is reported once, with its own cause.
    EXPECT_EQ(healthEvents(), (std::vector<std::string>{"unresponsive/3 heartbeats timed out in a row",
                                                        "ok/heartbeat answered"}));
}

TEST_F(LinkEvents, AnsweredHeartbeatsAndLogLinesReachTheTimeline) {
    gc::test::RunningSim sim;
    ASSERT_TRUE(ConnectTo(sim));
    auto check = channel->CheckNetAsync();
    ASSERT_TRUE(gc::test::PumpUntil([] { return LinkMonitor::Get().Snapshot().heartbeat.count >= 1; }, 10s));
    const auto s = LinkMonitor::Get().Snapshot();
    EXPECT_GT(s.heartbeat.last, 0);
    // An answer in time must come within the 2 s wait, here 2000 ms.
    EXPECT_LT(s.heartbeat.last, 2000);
    Base::Debuger::Wrn("a warning line");
    bool sawSuccess = false, sawWarning = false;
    for (const auto& e : LinkMonitor::Get().Timeline()) {
        if (e.kind != LinkEvent::Kind::Log) continue;
        // Only the end of the text is compared, because a line reaches the timeline with a
        // bracketed prefix in front of the message.
        if (e.text.ends_with("] tcp connect success..") && e.level == Monitor::LogLevel::Log) sawSuccess = true;
        if (e.text.ends_with("] a warning line") && e.level == Monitor::LogLevel::Warning) sawWarning = true;
    }
    EXPECT_TRUE(sawSuccess);
    EXPECT_TRUE(sawWarning);
}

// The client's delay is the main thread's share: an echo that arrives while the frame loop is
// stalled for 250 ms is handled that much after its kernel stamp; one handled at once, at once.
TEST_F(LinkEvents, ClientDelayIsTheTimeTheMainThreadKeptAnEchoWaiting) {
    gc::test::RunningSim sim;
    ASSERT_TRUE(ConnectTo(sim));
    // The first heartbeat is the baseline: the queue is pumped all the while, so its delay must
    // stay small.
    auto prompt = channel->CheckNetAsync();
    ASSERT_TRUE(gc::test::PumpUntil([] { return LinkMonitor::Get().Snapshot().clientDelay.count >= 1; }, 10s));
    auto s = LinkMonitor::Get().Snapshot();
    if (s.heartbeatsUnstamped > 0) GTEST_SKIP() << "this kernel gave no receive stamp on loopback";
    EXPECT_LT(s.clientDelay.last, 50.0) << "handled while the loop was pumped";

    auto stalled = channel->CheckNetAsync();
    // The echo comes back and waits in the main queue while this thread does not drain it.
    ASSERT_TRUE(sim.WaitFor([](const gcsim::SimCounters& k) { return k.Received(gcsim::kind::HEART) >= 2; }, 10s));
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(gc::test::PumpUntil([] { return LinkMonitor::Get().Snapshot().clientDelay.count >= 2; }, 10s));
    s = LinkMonitor::Get().Snapshot();
    // The sleep starts when the simulator has the heartbeat, slightly before the echo is back, so
    // the delay can fall a little short of 250 ms.
    EXPECT_GE(s.clientDelay.max, 240.0);
    EXPECT_LE(s.clientDelay.max, 600.0);
    // Each delay must enter both the series and the histogram, so their counts agree.
    EXPECT_EQ(s.clientDelayHistogram.count, s.clientDelay.count);
}
