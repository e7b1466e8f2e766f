// Round-trip statistics and the monitor's accounting (outages, loss windows, heartbeat outcomes)
// on a clock set by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Assets/script/Monitor/LinkMonitor.h"
#include "Engine/core/clock.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;
using Monitor::HeartbeatOutcome;
using Monitor::LinkMonitor;
using Monitor::LinkState;
using Monitor::RoundTripSeries;

namespace {

// Feeds the samples in the order given, which matters: last, smoothed and jitter depend on it, the
// other figures do not.
RoundTripSeries::Summary summaryOf(const std::vector<double>& samples) {
    RoundTripSeries s;
    for (double x : samples) s.Add(x);
    return s.Get();
}

// Fixture for the monitor's accounting. The clock is a member, so it is set before SetUp runs and
// restored after TearDown; both resets and all records in between see the hand-set time, which
// moves only through Advance. That is why the tests can demand exact durations.
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override { LinkMonitor::Get().Reset(); }
    void TearDown() override { LinkMonitor::Get().Reset(); }
    eng::clock::ScopedTestClock clock{gc::test::Noon()};
};

}  // namespace

TEST(RoundTripSeries, SummariesMatchHandComputedValues) {
    struct Case {
        std::vector<double> samples;
        RoundTripSeries::Summary want;
    };
    // count, last, min, mean, max, mdev, smoothed, jitter, p50, p95, p99
    const std::vector<Case> cases{
        {{}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{5}, {1, 5, 5, 5, 5, 0, 5, 0, 5, 5, 5}},
        // mdev sqrt(750 - 625); smoothed 10 -> 11.25 -> 13.59375 -> 16.89453125
        {{10, 20, 30, 40}, {4, 40, 10, 25, 40, 11.180339887, 16.89453125, 10, 20, 40, 40}},
        // mdev sqrt(35000 / 3 - 10000); jitter (50 + 100) / 2; smoothed 100 -> 93.75 -> 100.78125
        {{100, 50, 150}, {3, 150, 50, 100, 150, 40.824829046, 100.78125, 75, 100, 150, 150}},
        {{7, 7, 7}, {3, 7, 7, 7, 7, 0, 7, 0, 7, 7, 7}},
    };
    for (const Case& c : cases) {
        // Names the samples in a failure message, since all cases share the checks below.
        SCOPED_TRACE(::testing::PrintToString(c.samples));
        const auto s = summaryOf(c.samples);
        EXPECT_EQ(s.count, c.want.count);
        EXPECT_DOUBLE_EQ(s.last, c.want.last);
        EXPECT_DOUBLE_EQ(s.min, c.want.min);
        EXPECT_DOUBLE_EQ(s.mean, c.want.mean);
        EXPECT_DOUBLE_EQ(s.max, c.want.max);
        // The wanted values are written with nine decimals, too few for the near-exact comparison
        // used for the other figures.
        EXPECT_NEAR(s.mdev, c.want.mdev, 1e-8);
        // The first sample sets the smoothed value, and each later one moves it by an eighth of
        // the difference: 100, then 100 - 50 / 8 = 93.75, then 93.75 + 56.25 / 8 = 100.78125.
        EXPECT_DOUBLE_EQ(s.smoothed, c.want.smoothed);
        // Jitter is the mean absolute difference between neighbouring samples, so one sample gives
        // 0 and steps of 10 give 10 whatever their level.
        EXPECT_DOUBLE_EQ(s.jitter, c.want.jitter);
        // Percentiles are samples picked by rank, not interpolated: the rank is p percent of the
        // count, rounded up. Of four samples p50 takes rank 2, which is 20, and p95 takes 3.8
        // rounded up to 4, which is 40.
        EXPECT_DOUBLE_EQ(s.p50, c.want.p50);
        EXPECT_DOUBLE_EQ(s.p95, c.want.p95);
        EXPECT_DOUBLE_EQ(s.p99, c.want.p99);
    }
}

TEST(RoundTripSeries, PercentilesCoverOnlyTheLastHundredSamples) {
    RoundTripSeries s;
    for (int i = 1; i <= 150; ++i) s.Add(i);  // the window holds 51..150
    const auto sum = s.Get();
    EXPECT_EQ(sum.count, 150);
    EXPECT_DOUBLE_EQ(sum.min, 1) << "min, mean and max cover every sample";
    // The mean of 1 to 150 is 151 / 2; over the window alone it would be 100.5.
    EXPECT_DOUBLE_EQ(sum.mean, 75.5);
    // Rank 50 of a window that starts at 51 is 51 + 49 = 100; ranks 95 and 99 give 145 and 149 in
    // the same way.
    EXPECT_DOUBLE_EQ(sum.p50, 100);
    EXPECT_DOUBLE_EQ(sum.p95, 145);
    EXPECT_DOUBLE_EQ(sum.p99, 149);
    EXPECT_DOUBLE_EQ(s.Percentile(100), 150);
    EXPECT_DOUBLE_EQ(s.Percentile(0.5), 51) << "the lowest rank is 1";
}

TEST_F(MonitorTest, OutagesCountDowntimeAndReconnects) {
    auto& m = LinkMonitor::Get();
    m.RecordState(LinkState::Connecting, 1);
    clock.Advance(1s);
    m.RecordState(LinkState::Connected);
    clock.Advance(10s);
    m.RecordDrop("peer closed the connection", LinkState::Reconnecting);
    // A state that follows the drop while the link is down belongs to the same outage and opens no
    // second one.
    m.RecordState(LinkState::Reconnecting, 1);
    clock.Advance(3s);
    m.RecordState(LinkState::Connected);  // back after 3 s

    clock.Advance(20s);
    m.RecordDrop("heartbeat: network not reachable", LinkState::Reconnecting);
    clock.Advance(4s);
    // Still down: the open outage counts up to now.
    auto s = m.Snapshot();
    EXPECT_EQ(s.outageCount, 2);
    EXPECT_EQ(s.reconnectCount, 1);
    // The closed outage of 3 s plus the open one of 4 s so far.
    EXPECT_DOUBLE_EQ(s.totalDowntimeSeconds, 7);
    EXPECT_DOUBLE_EQ(s.longestDowntimeSeconds, 4);
    ASSERT_EQ(s.outages.size(), 2u);
    // An outage has no reconnect time until the link is back, even though its downtime is already
    // in the totals.
    EXPECT_FALSE(s.outages[1].reconnectSeconds.has_value());

    // Giving up does not end the outage: the link stays down, and the downtime counts on through
    // a new request until the link is connected again.
    clock.Advance(2s);
    m.RecordState(LinkState::GaveUp, 0, "no attempts left");
    clock.Advance(30s);
    // The second outage has now lasted 4 + 2 + 30 = 36 s.
    EXPECT_DOUBLE_EQ(m.Snapshot().totalDowntimeSeconds, 3 + 36);
    m.RecordConnectRequest();
    // Closed during an open outage neither ends it nor starts another.
    m.RecordState(LinkState::Closed);  // the new request closes the channel that gave up
    m.RecordState(LinkState::Connecting, 1);
    clock.Advance(1s);
    // Ends the second outage at 36 + 1 = 37 s, the time spent connecting included.
    m.RecordState(LinkState::Connected);
    clock.Advance(5s);
    m.RecordDrop("server sent CLOSE", LinkState::Closed);
    clock.Advance(10s);  // closed: still down, up to now

    s = m.Snapshot();
    EXPECT_EQ(s.state, LinkState::Closed);
    EXPECT_EQ(s.stateCause, "server sent CLOSE");
    EXPECT_EQ(s.outageCount, 3);
    EXPECT_EQ(s.reconnectCount, 2);
    // Three outages: 3 s, 37 s, and the last one open for 10 s.
    EXPECT_DOUBLE_EQ(s.totalDowntimeSeconds, 3 + 37 + 10);
    EXPECT_DOUBLE_EQ(s.longestDowntimeSeconds, 37);
    ASSERT_EQ(s.outages.size(), 3u);
    EXPECT_EQ(s.outages[0].cause, "peer closed the connection");
    // The fallback of -1 turns a missing reconnect time into a failed comparison instead of an
    // invalid access.
    EXPECT_DOUBLE_EQ(s.outages[0].reconnectSeconds.value_or(-1), 3);
    EXPECT_EQ(s.outages[1].cause, "heartbeat: network not reachable");
    EXPECT_DOUBLE_EQ(s.outages[1].reconnectSeconds.value_or(-1), 37);
    EXPECT_EQ(s.outages[2].cause, "server sent CLOSE");
    EXPECT_FALSE(s.outages[2].reconnectSeconds.has_value());
    EXPECT_TRUE(s.everConnected);
    EXPECT_DOUBLE_EQ(s.startupDowntimeSeconds, 0) << "the first request connected";
    // Only the later request was recorded as one; the connect at the top of the test set states
    // without it.
    EXPECT_EQ(s.connectRequests, 1);
}

// A link whose first request failed is down from that request on, though it had no outage; a
// first request that connects counts no downtime.
TEST_F(MonitorTest, ALinkThatNeverConnectedIsDownFromItsFirstRequest) {
    auto& m = LinkMonitor::Get();
    m.RecordConnectRequest();
    m.RecordState(LinkState::Connecting, 1);
    clock.Advance(4s);
    EXPECT_DOUBLE_EQ(m.Snapshot().totalDowntimeSeconds, 0) << "still trying: not yet failed";
    // The failure makes the time since the request count as downtime, the 4 s of trying included,
    // hence 24 s and not 20 s below.
    m.RecordState(LinkState::GaveUp, 0, "no attempts left");
    clock.Advance(20s);
    auto s = m.Snapshot();
    EXPECT_FALSE(s.everConnected);
    EXPECT_EQ(s.outageCount, 0) << "outages are drops of a connected link";
    EXPECT_DOUBLE_EQ(s.startupDowntimeSeconds, 24);
    EXPECT_DOUBLE_EQ(s.totalDowntimeSeconds, 24);
    EXPECT_DOUBLE_EQ(s.longestDowntimeSeconds, 24);

    // A second request, refused; a third connects: the start-up downtime stops there.
    m.RecordConnectRequest();
    m.RecordState(LinkState::Connecting, 1);
    m.RecordState(LinkState::GaveUp, 0, "the gateway refused the link");
    clock.Advance(6s);
    m.RecordConnectRequest();
    m.RecordState(LinkState::Connecting, 1);
    // The first connect ends the start-up downtime at 4 + 20 + 6 = 30 s; the 100 s connected after
    // it add nothing.
    m.RecordState(LinkState::Connected);
    clock.Advance(100s);
    s = m.Snapshot();
    EXPECT_TRUE(s.everConnected);
    EXPECT_EQ(s.connectRequests, 3);
    EXPECT_DOUBLE_EQ(s.startupDowntimeSeconds, 30);
    EXPECT_DOUBLE_EQ(s.totalDowntimeSeconds, 30);
    EXPECT_EQ(s.outageCount, 0);
    // A first connect is no reconnect, however many requests it took.
    EXPECT_EQ(s.reconnectCount, 0);

    // Starts the opposite case on a fresh monitor: the first request connects, so its 2 s of
    // connecting are not downtime.
    m.Reset();
    m.RecordConnectRequest();
    m.RecordState(LinkState::Connecting, 1);
    clock.Advance(2s);
    m.RecordState(LinkState::Connected);
    clock.Advance(10s);
    EXPECT_DOUBLE_EQ(m.Snapshot().totalDowntimeSeconds, 0);
}

TEST_F(MonitorTest, PingLossOfTheLastMinuteStandsBesideTheLossSinceTheStart) {
    auto& m = LinkMonitor::Get();
    m.RecordPing(false, -1, "Ping: timeout");  // t = 0
    clock.Advance(30s);
    m.RecordPing(true, 12, "Ping: ok");        // t = 30
    clock.Advance(30s);
    auto s = m.Snapshot();                      // t = 60: the window still holds both
    // The window includes its far edge: a probe exactly 60 s old still counts, so one of two is
    // lost.
    EXPECT_EQ(s.pingsLastMinute, 2);
    EXPECT_DOUBLE_EQ(s.pingLossLastMinutePercent, 50);
    clock.Advance(10s);
    m.RecordPing(true, 20, "Ping: ok");        // t = 70: the failure left the window
    // Counts as received in the loss figures, but -1 keeps it out of the round-trip series.
    m.RecordPing(true, -1, "Ping: ok");        // received, but no time known
    s = m.Snapshot();
    EXPECT_EQ(s.pingsCompleted, 4);
    EXPECT_EQ(s.pingsReceived, 3);
    EXPECT_DOUBLE_EQ(s.pingLossPercent, 25);
    // At t = 70 the window reaches back to t = 10 and holds the reply of t = 30 and the two of
    // now.
    EXPECT_EQ(s.pingsLastMinute, 3);
    EXPECT_DOUBLE_EQ(s.pingLossLastMinutePercent, 0);
    EXPECT_EQ(s.ping.count, 2) << "only timed replies enter the round-trip statistics";
    EXPECT_DOUBLE_EQ(s.ping.mean, 16);
    // Only 12 and 20 are timed: their mean is 16 and the one step between them is 8.
    EXPECT_DOUBLE_EQ(s.ping.jitter, 8);
    // The graph gets a point for each probe, also for the lost one and the one without a time.
    ASSERT_EQ(s.pingPoints.size(), 4u);
    EXPECT_LT(s.pingPoints[0].ms, 0) << "a lost probe is marked";
}

TEST_F(MonitorTest, PingStatisticsTakeTheMicrosecondFigureWhereOneIsKnown) {
    auto& m = LinkMonitor::Get();
    // The last argument is in microseconds and takes precedence over the whole milliseconds: 34
    // enters the series as 0.034 ms, not as 1 ms.
    m.RecordPing(true, 1, "Ping: system ok", 34);   // "time=0.034 ms"
    m.RecordPing(true, 2, "Ping: system ok", 1270);  // "time=1.27 ms"
    m.RecordPing(true, 1, "Ping: system ok");        // "time<1 ms": whole milliseconds only
    const auto s = m.Snapshot();
    EXPECT_EQ(s.ping.count, 3);
    EXPECT_DOUBLE_EQ(s.ping.min, 0.034);
    EXPECT_DOUBLE_EQ(s.ping.max, 1.27);
    // The third probe has no microsecond figure, so its whole millisecond enters as 1.0.
    EXPECT_DOUBLE_EQ(s.ping.mean, (0.034 + 1.27 + 1.0) / 3);
    ASSERT_EQ(s.pingPoints.size(), 3u);
    EXPECT_DOUBLE_EQ(s.pingPoints[0].ms, 0.034);
}

TEST_F(MonitorTest, HealthTurnsUnresponsiveAfterThreeTimeOutsInARowAndBackWithAnAnswer) {
    auto& m = LinkMonitor::Get();
    using Monitor::LinkHealth;
    using O = HeartbeatOutcome;
    // The connect is the starting point for the time without an echo until a first answer comes.
    m.RecordState(LinkState::Connected);  // t = 0
    struct Step {
        std::function<void()> feed;
        LinkHealth health;
        int64_t inARow;
    };
    const auto beat = [&](O outcome) {
        // The outcome is captured by value because the step runs after beat has returned; a
        // reference would dangle.
        return [&m, outcome] {
            // Only an echo that counts as an answer carries a round-trip time; the other outcomes
            // pass 0.
            m.RecordHeartbeat(outcome, 1, outcome == O::Answered || outcome == O::Late ? 1.0 : 0.0);
        };
    };
    const std::vector<Step> steps{
        {beat(O::TimedOut), LinkHealth::Ok, 1},          // t = 5: no echo answered yet on this link
        {beat(O::TimedOut), LinkHealth::Ok, 2},          // t = 10
        {beat(O::Answered), LinkHealth::Ok, 0},          // t = 15: two in a row are not enough
        {beat(O::TimedOut), LinkHealth::Ok, 1},          // t = 20
        {beat(O::TimedOut), LinkHealth::Ok, 2},          // t = 25
        {beat(O::Stale), LinkHealth::Ok, 2},             // t = 30: a late echo breaks no run
        {beat(O::TimedOut), LinkHealth::Unresponsive, 3},  // t = 35: 20 s since the answer at 15
        {beat(O::TimedOut), LinkHealth::Unresponsive, 4},  // t = 40: no second event
        {beat(O::Late), LinkHealth::Ok, 0},              // t = 45: a slow answer is an answer
        {beat(O::TimedOut), LinkHealth::Ok, 1},          // t = 50
        {beat(O::TimedOut), LinkHealth::Ok, 2},          // t = 55
        {beat(O::TimedOut), LinkHealth::Unresponsive, 3},  // t = 60
        // A drop ends the figure with the link; the new link starts afresh.
        {[&] { m.RecordDrop("peer closed the connection", LinkState::Reconnecting); }, LinkHealth::Ok, 0},  // t = 65
        {[&] { m.RecordState(LinkState::Connected); }, LinkHealth::Ok, 0},  // t = 70
        {beat(O::TimedOut), LinkHealth::Ok, 1},          // t = 75
        {beat(O::TimedOut), LinkHealth::Ok, 2},          // t = 80
        {beat(O::TimedOut), LinkHealth::Unresponsive, 3},  // t = 85: counted from the connect at 70
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        // The clock moves before the step is fed, so step i, counted from 0, happens at t = 5 * (i
        // + 1), as noted beside the table.
        clock.Advance(5s);
        steps[i].feed();
        const auto s = m.Snapshot();
        EXPECT_EQ(s.health, steps[i].health);
        EXPECT_EQ(s.heartbeatsTimedOutInARow, steps[i].inARow);
    }
    std::vector<std::string> events;
    for (const auto& e : m.Timeline())
        if (e.kind == Monitor::LinkEvent::Kind::Health)
            events.push_back(std::string(Monitor::LinkHealthName(e.health)) + " " + std::to_string(e.noEchoSeconds) + " " + e.cause);
    // The seconds run from the last answer or, without one, from the connect: 35 - 15 = 20, 45 -
    // 15 = 30, 60 - 45 = 15, 65 - 45 = 20 and 85 - 70 = 15. The drop closes an unresponsive spell
    // with an ok event that names the link's new state; the connect at 70 adds none, as the health
    // was ok already.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "unresponsive 20.000000 3 heartbeats timed out in a row",
                          "ok 30.000000 heartbeat answered",
                          "unresponsive 15.000000 3 heartbeats timed out in a row",
                          "ok 20.000000 link reconnecting",
                          "unresponsive 15.000000 3 heartbeats timed out in a row",
                      }));
    const auto last = m.Snapshot();
    ASSERT_TRUE(last.noEchoSince.has_value());
    // No heartbeat was answered on the new link, so the time counts from its connect at 70 to now
    // at 85.
    EXPECT_EQ(eng::clock::UtcNow() - *last.noEchoSince, 15s);
}

TEST_F(MonitorTest, HeartbeatOutcomesAreCountedApart) {
    auto& m = LinkMonitor::Get();
    m.RecordHeartbeat(HeartbeatOutcome::Answered, 1, 10);
    m.RecordHeartbeat(HeartbeatOutcome::Late, 2, 500);
    m.RecordHeartbeat(HeartbeatOutcome::TimedOut, 3);
    m.RecordHeartbeat(HeartbeatOutcome::Stale, 3);
    m.RecordHeartbeat(HeartbeatOutcome::Duplicate, 1);
    m.RecordHeartbeat(HeartbeatOutcome::Duplicate, 2);
    const auto s = m.Snapshot();
    EXPECT_EQ(s.heartbeat.count, 2) << "late echoes are round trips too; a duplicate echo is none";
    // The maximum shows that the late echo's 500 ms entered the series.
    EXPECT_DOUBLE_EQ(s.heartbeat.max, 500);
    EXPECT_EQ(s.heartbeatsLate, 1);
    EXPECT_EQ(s.heartbeatsTimedOut, 1);
    EXPECT_EQ(s.heartbeatsStale, 1);
    EXPECT_EQ(s.heartbeatsDuplicate, 2);
    // The points are the answered, the late and the timed-out heartbeat; the stale echo adds none
    // either, as its heartbeat already has its mark.
    ASSERT_EQ(s.heartbeatPoints.size(), 3u) << "a duplicate echo leaves no point on the graph";
    EXPECT_LT(s.heartbeatPoints[2].ms, 0) << "a timed-out heartbeat is marked";
}

TEST_F(MonitorTest, TimelineKeepsOrderAndCountsWhatItDropped) {
    auto& m = LinkMonitor::Get();
    m.RecordLogLine(Monitor::LogLevel::Warning, "[12:00:00.000] first");
    // With the log line before and the state after, kMaxTimeline + 7 events are recorded, so
    // exactly 7 must go.
    for (size_t i = 0; i < LinkMonitor::kMaxTimeline + 5; ++i) m.RecordHeartbeat(HeartbeatOutcome::Answered, 1, 1);
    m.RecordState(LinkState::Closed);
    int64_t dropped = 0;
    const auto t = m.Timeline(&dropped);
    ASSERT_EQ(t.size(), LinkMonitor::kMaxTimeline);
    EXPECT_EQ(dropped, 7) << "the log line and the six oldest heartbeats";
    EXPECT_EQ(t.back().kind, Monitor::LinkEvent::Kind::State);
    // The log line was the oldest entry, so a heartbeat at the front shows that events are dropped
    // from the old end.
    EXPECT_EQ(t.front().kind, Monitor::LinkEvent::Kind::Heartbeat);
}
