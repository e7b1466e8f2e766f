// Link impairment of the scripted gateway (delay, jitter, dropped heartbeat echoes, stalls),
// watched from a raw-socket client over loopback.
#include "Tools/gateway-sim/gateway_sim.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/raw_client.hpp"

namespace {

using namespace simtest;
using gcsim::Direction;
using gcsim::GatewaySim;
using gcsim::Scenario;
using gcsim::SimCounters;
using gcsim::SimOptions;
namespace kind = gcsim::kind;

// Server id the clients put in their frames. The simulator sends it back in its replies.
constexpr std::int32_t kServer = 40372;

// A started simulator that keeps its trace events.
class Sim {
public:
    explicit Sim(SimOptions o) : sim(std::move(o)) {
        // The callback is installed before Start() so that the first frame is recorded too. It
        // runs while the test goes on, hence the lock around the shared list.
        sim.SetTrace([this](const gcsim::TraceEvent& e) {
            std::lock_guard lk(mu_);
            traces_.push_back(e);
        });
        sim.Start();
    }
    // Members are destroyed in reverse order, so the list and its mutex go before the simulator.
    // Stopping it here ends the callbacks while both still exist.
    ~Sim() { sim.Stop(); }

    // Returns a copy made under the lock, so a test can walk through the events while new ones are
    // still being added.
    std::vector<gcsim::TraceEvent> Traces() {
        std::lock_guard lk(mu_);
        return traces_;
    }
    // Waits for a condition on the counters instead of sleeping for a guessed time. False means
    // that it did not come true within the timeout.
    bool Wait(const std::function<bool(const SimCounters&)>& pred, std::chrono::milliseconds t = 5000ms) {
        return sim.WaitFor(pred, t);
    }

    GatewaySim sim;

private:
    std::mutex mu_;
    std::vector<gcsim::TraceEvent> traces_;
};

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Four-byte message body that numbers a frame, so that the echoes of a burst can be checked for
// order.
Bytes Be32(std::uint32_t v) {
    Bytes b(4);
    PutBE(b.data(), v, 4);
    return b;
}

// Heart ids of the echoes that arrive before the echo of a MSG marker sent after `count`
// heartbeats (replies keep the order of requests, so what has not come by then was dropped).
std::vector<std::int32_t> EchoedHeartIds(std::uint64_t seed, double percent, int count,
                                         std::uint64_t* droppedCounted = nullptr,
                                         std::vector<gcsim::TraceEvent>* traces = nullptr) {
    SimOptions o;
    o.dropEchoPercent = percent;
    o.seed = seed;
    Sim s(o);
    RawClient c;
    EXPECT_TRUE(c.Connect(s.sim.Port()));
    EXPECT_TRUE(c.Send(Frame(kind::SYN, 0, kServer)));
    auto ack = c.ReadFrame();
    EXPECT_TRUE(ack);
    // ASSERT macros need a function that returns void, so the failure is recorded with EXPECT and
    // the function leaves by hand. Without the reply there is no net id to use below.
    if (!ack) return {};
    // All heartbeats and the marker go out in a single write, so the run does not depend on the
    // pace of round trips.
    Bytes burst;
    for (int id = 1; id <= count; ++id) {
        auto hb = Frame(kind::HEART, ack->netId, kServer, HeartBody(id));
        burst.insert(burst.end(), hb.begin(), hb.end());
    }
    auto marker = Frame(kind::MSG, ack->netId, kServer, Bytes{'e', 'n', 'd'});
    burst.insert(burst.end(), marker.begin(), marker.end());
    EXPECT_TRUE(c.Send(burst));
    std::vector<std::int32_t> ids;
    for (;;) {
        auto f = c.ReadFrame();
        EXPECT_TRUE(f) << "the marker's echo did not come";
        // The marker is the normal way out. A missing frame ends the loop as well, so that a lost
        // marker fails the test and does not keep it waiting again and again.
        if (!f || f->flag == kind::MSG) break;
        EXPECT_EQ(f->flag, kind::HEART);
        // The heartbeat's number is in the first four bytes of its body.
        ids.push_back(static_cast<std::int32_t>(GetBE(f->body.data(), 4)));
    }
    auto counters = s.sim.Counters();
    // Each heartbeat must end up in exactly one of the two counters. With 20 sent and 100 percent
    // dropped, that is 20 dropped and 0 echoed.
    EXPECT_EQ(counters.heartbeatEchoesDropped + counters.heartbeatsEchoed, static_cast<std::uint64_t>(count));
    EXPECT_EQ(counters.heartbeatsEchoed, ids.size());
    // There is one connection, so its own count must match the simulator's total.
    EXPECT_EQ(counters.connections.at(0).heartbeatEchoesDropped, counters.heartbeatEchoesDropped);
    if (droppedCounted) *droppedCounted = counters.heartbeatEchoesDropped;
    if (traces) *traces = s.Traces();
    return ids;
}

// ---- delay and jitter -----------------------------------------------------------------------

TEST(GatewaySimImpair, FixedDelayHoldsEveryFrameTheHandshakeReplyIncluded) {
    for (double delayMs : {0.0, 150.0}) {
        SCOPED_TRACE(delayMs);
        SimOptions o;
        o.delayMs = delayMs;
        Sim s(o);
        RawClient c;
        ASSERT_TRUE(c.Connect(s.sim.Port()));
        // The clock is read before the send, so the measured time cannot come out shorter than the
        // delay. The upper limit leaves three seconds for a slow machine and is there to catch a
        // reply that hangs.
        auto t0 = Clock::now();
        ASSERT_TRUE(c.Send(Frame(kind::SYN, 0, kServer)));
        auto ack = c.ReadFrame();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->flag, kind::ACK);
        EXPECT_GE(SecondsSince(t0), delayMs / 1000.0);
        EXPECT_LT(SecondsSince(t0), delayMs / 1000.0 + 3.0);

        t0 = Clock::now();
        ASSERT_TRUE(c.Send(Frame(kind::HEART, ack->netId, kServer, HeartBody(1))));
        auto echo = c.ReadFrame();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->body, HeartBody(1));
        EXPECT_GE(SecondsSince(t0), delayMs / 1000.0);
        EXPECT_LT(SecondsSince(t0), delayMs / 1000.0 + 3.0);

        // Two frames leave the simulator, the ACK and the echo, and both count as delayed. With a
        // delay of 0 neither may be counted, although both are still sent.
        const std::uint64_t delayed = delayMs > 0 ? 2 : 0;
        auto counters = s.sim.Counters();
        EXPECT_EQ(counters.framesDelayed, delayed);
        EXPECT_EQ(counters.connections.at(0).framesDelayed, delayed);
        EXPECT_EQ(counters.framesSent, 2u);
        EXPECT_EQ(counters.heartbeatEchoesDropped, 0u);
        EXPECT_EQ(counters.stallsBegun, 0u);
    }
}

TEST(GatewaySimImpair, JitterVariesTheDelayButKeepsTheOrder) {
    SimOptions o;
    o.jitterMs = 200;
    // A fixed seed keeps the jitter draws the same from run to run.
    o.seed = 1;
    Sim s(o);
    RawClient c;
    ASSERT_TRUE(c.Connect(s.sim.Port()));
    ASSERT_TRUE(c.Send(Frame(kind::SYN, 0, kServer)));
    auto ack = c.ReadFrame();
    ASSERT_TRUE(ack);

    // One at a time: every round trip lies in 0..200 ms plus the machine's slack, and they vary.
    double longest = 0.0;
    for (int id = 1; id <= 10; ++id) {
        const auto t0 = Clock::now();
        ASSERT_TRUE(c.Send(Frame(kind::HEART, ack->netId, kServer, HeartBody(id))));
        auto echo = c.ReadFrame();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->body, HeartBody(id));
        // Only the longest trip is kept, because a short one proves nothing: a draw may come out
        // near 0. One trip of at least 60 ms is enough to show that jitter is at work.
        longest = std::max(longest, SecondsSince(t0));
        EXPECT_LT(SecondsSince(t0), 0.2 + 3.0);
    }
    EXPECT_GE(longest, 0.06) << "ten draws of 0..200 ms all came out short: is jitter applied?";

    // A burst: each echo draws its own extra delay, yet none overtakes the one before it.
    o.jitterMs = 50;
    // The options replace the old ones while the connection is open, so the burst runs on the same
    // handshake and must already use the 50 ms range.
    s.sim.SetOptions(o);
    constexpr std::uint32_t kBurst = 100;
    Bytes burst;
    for (std::uint32_t i = 0; i < kBurst; ++i) {
        auto m = Frame(kind::MSG, ack->netId, kServer, Be32(i));
        burst.insert(burst.end(), m.begin(), m.end());
    }
    ASSERT_TRUE(c.Send(burst));
    for (std::uint32_t i = 0; i < kBurst; ++i) {
        auto echo = c.ReadFrame();
        ASSERT_TRUE(echo) << "echo " << i;
        // An ASSERT stops at the first echo out of place. Going on would report nearly all the
        // later ones too, since each would be compared with the wrong number.
        ASSERT_EQ(echo->body, Be32(i)) << "echoes out of order";
    }
    // The counter runs on from the first part, where at most 11 frames were delayed (the ACK and
    // ten echoes). Passing 50 therefore takes at least 40 delayed frames from the burst.
    EXPECT_GT(s.sim.Counters().framesDelayed, kBurst / 2);
}

// ---- dropped heartbeat echoes ---------------------------------------------------------------

TEST(GatewaySimImpair, DropsTheGivenShareOfHeartbeatEchoes) {
    struct Case {
        double percent;
        int count;
        int minEchoed;
        int maxEchoed;
    };
    // At 0 and 100 percent the result is exact. At 50 percent the bounds only demand that some of
    // the 200 echoes come and some do not, so the test does not depend on how a given seed falls.
    const Case cases[] = {
        {0, 20, 20, 20},
        {100, 20, 0, 0},
        {50, 200, 1, 199},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.percent);
        std::uint64_t dropped = 0;
        std::vector<gcsim::TraceEvent> traces;
        auto ids = EchoedHeartIds(7, tc.percent, tc.count, &dropped, &traces);
        EXPECT_GE(static_cast<int>(ids.size()), tc.minEchoed);
        EXPECT_LE(static_cast<int>(ids.size()), tc.maxEchoed);
        // Heartbeats are numbered upwards as they are sent, so gaps are expected but a step back
        // would mean reordering.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        // The trace marks every dropped echo, and only those.
        const auto droppedTraces = std::count_if(traces.begin(), traces.end(), [](const gcsim::TraceEvent& e) {
            return e.dropped && e.direction == Direction::Out && e.flag == kind::HEART;
        });
        // The counter and the trace report drops separately, and this ties them together.
        EXPECT_EQ(static_cast<std::uint64_t>(droppedTraces), dropped);
        for (const auto& e : traces)
            if (e.dropped) {
                EXPECT_THAT(gcsim::FormatTrace(e), ::testing::MatchesRegex(".* out HEART .* dropped"));
            }
    }
}

TEST(GatewaySimImpair, TheSameSeedDropsTheSameEchoes) {
    // Each call starts a new simulator, so the seed is all that the first two runs share. With 200
    // heartbeats at 50 percent, two seeds have practically no chance of giving the same list.
    const auto first = EchoedHeartIds(42, 50, 200);
    const auto again = EchoedHeartIds(42, 50, 200);
    const auto other = EchoedHeartIds(43, 50, 200);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
}

// ---- stalls ---------------------------------------------------------------------------------

TEST(GatewaySimImpair, StallHoldsEveryByteThenDeliversAllInOrder) {
    // Stalls of 0.5 s begin 0.7 s and 1.4 s into the connection's life.
    SimOptions o;
    // The first stall runs from 0.7 s to 1.2 s and the second from 1.4 s to 1.9 s after the
    // accept. The handshake is over before the first, so its ACK is not held back.
    o.stallSeconds = 0.5;
    o.stallEverySeconds = 0.7;
    Sim s(o);
    RawClient c;
    const auto t0 = Clock::now();  // before the accept, so the stall ends 1.2 s after t0 at the earliest
    ASSERT_TRUE(c.Connect(s.sim.Port()));
    ASSERT_TRUE(c.Send(Frame(kind::SYN, 0, kServer)));
    auto ack = c.ReadFrame();
    ASSERT_TRUE(ack);

    // The burst must be sent inside the first stall. Asking for exactly 1 would also fail if the
    // test were so slow that the second stall had begun.
    ASSERT_TRUE(s.Wait([](const SimCounters& k) { return k.stallsBegun == 1; }));
    EXPECT_GE(SecondsSince(t0), 0.7);
    Bytes burst;
    for (std::uint32_t i = 0; i < 5; ++i) {
        auto m = Frame(kind::MSG, ack->netId, kServer, Be32(i));
        burst.insert(burst.end(), m.begin(), m.end());
    }
    auto hb = Frame(kind::HEART, ack->netId, kServer, HeartBody(9));
    burst.insert(burst.end(), hb.begin(), hb.end());
    ASSERT_TRUE(c.Send(burst));
    // Reading goes on during the stall.
    ASSERT_TRUE(s.Wait([](const SimCounters& k) { return k.Received(kind::HEART) == 1; }));

    for (std::uint32_t i = 0; i < 5; ++i) {
        auto echo = c.ReadFrame(5000ms);
        ASSERT_TRUE(echo) << "echo " << i;
        // Only the first echo needs the time check. The others follow it in order, so they cannot
        // have left earlier.
        if (i == 0) {
            EXPECT_GE(SecondsSince(t0), 1.2) << "a byte left during the stall";
        }
        EXPECT_EQ(echo->flag, kind::MSG);
        EXPECT_EQ(echo->body, Be32(i));
    }
    auto heart = c.ReadFrame();
    ASSERT_TRUE(heart);
    EXPECT_EQ(heart->body, HeartBody(9));

    auto k = s.sim.Counters();
    // Six frames were held: five messages and one heartbeat. The ACK left before the stall and is
    // not counted.
    EXPECT_EQ(k.framesDelayed, 6u);
    EXPECT_EQ(k.connections.at(0).framesDelayed, 6u);
    EXPECT_EQ(k.connections.at(0).stallsBegun, k.stallsBegun);
    // Every frame read during the stall was traced in before any echo was traced out.
    auto traces = s.Traces();
    auto firstOut = std::find_if(traces.begin(), traces.end(), [](const gcsim::TraceEvent& e) {
        return e.direction == Direction::Out && e.flag == kind::MSG;
    });
    // Checked before the iterator is used as the end of a range. Without an outgoing message the
    // count below would take in the whole trace.
    ASSERT_NE(firstOut, traces.end());
    EXPECT_EQ(std::count_if(traces.begin(), firstOut,
                            [](const gcsim::TraceEvent& e) { return e.direction == Direction::In && e.flag == kind::MSG; }),
              5);

    // The stalls come back every period.
    ASSERT_TRUE(s.Wait([](const SimCounters& n) { return n.stallsBegun == 2; }));
    EXPECT_GE(SecondsSince(t0), 1.4);
}

// ---- with scenarios and at run time ---------------------------------------------------------

TEST(GatewaySimImpair, DelayAppliesToWhatEveryScenarioSends) {
    struct Case {
        Scenario scenario;
        std::uint8_t first;  // the first frame after the SYN
        bool closes;         // then the simulator ends the connection
    };
    // The refuse row sets no reply kind and so relies on the default, NO_INNER_SERVER. In the
    // other two rows the handshake succeeds, and the scenario's own action comes after the ACK.
    const Case cases[] = {
        {Scenario::Refuse, kind::NO_INNER_SERVER, false},
        {Scenario::SendClose, kind::ACK, false},
        {Scenario::Drop, kind::ACK, true},  // what is queued leaves before the drop
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(gcsim::ScenarioName(tc.scenario)));
        SimOptions o;
        o.scenario = tc.scenario;
        o.delayMs = 150;
        Sim s(o);
        RawClient c;
        ASSERT_TRUE(c.Connect(s.sim.Port()));
        const auto t0 = Clock::now();
        ASSERT_TRUE(c.Send(Frame(kind::SYN, 0, kServer)));
        auto first = c.ReadFrame();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->flag, tc.first);
        EXPECT_GE(SecondsSince(t0), 0.15);
        // This scenario sends a second frame, and it must follow the delayed ACK and not overtake
        // it.
        if (tc.scenario == Scenario::SendClose) {
            auto notice = c.ReadFrame();
            ASSERT_TRUE(notice);
            EXPECT_EQ(notice->flag, kind::CLOSE);
        }
        if (tc.closes) {
            EXPECT_TRUE(c.WaitClosed());
        }
    }
}

TEST(GatewaySimImpair, ChangesReachConnectionsAlreadyOpen) {
    // The connection is made with no impairment at all, so what is seen later can only come from
    // SetOptions().
    Sim s(SimOptions{});
    RawClient c;
    ASSERT_TRUE(c.Connect(s.sim.Port()));
    ASSERT_TRUE(c.Send(Frame(kind::SYN, 0, kServer)));
    auto ack = c.ReadFrame();
    ASSERT_TRUE(ack);
    auto heartbeat = [&](std::int32_t id) { return c.Send(Frame(kind::HEART, ack->netId, kServer, HeartBody(id))); };

    SimOptions o;
    o.delayMs = 200;
    s.sim.SetOptions(o);
    auto t0 = Clock::now();
    ASSERT_TRUE(heartbeat(1));
    auto echo = c.ReadFrame();
    ASSERT_TRUE(echo);
    EXPECT_GE(SecondsSince(t0), 0.2);

    // One options object is reused and each SetOptions() call passes the whole of it. An effect
    // from an earlier step stays on unless it is set back, which is why the delay is cleared here.
    o.delayMs = 0;
    o.dropEchoPercent = 100;
    s.sim.SetOptions(o);
    ASSERT_TRUE(heartbeat(2));
    // A dropped echo leaves nothing to read, so the counter is the signal. Waiting also makes sure
    // that heartbeat 2 is dealt with before dropping is switched off below.
    ASSERT_TRUE(s.Wait([](const SimCounters& k) { return k.heartbeatEchoesDropped == 1; }));

    // Stalls are planned from the connection's accept: with a 0.3 s period one is due within 0.3 s.
    o.dropEchoPercent = 0;
    o.stallSeconds = 0.2;
    o.stallEverySeconds = 0.3;
    s.sim.SetOptions(o);
    // The stall count may already be above 1 when it is looked at, so the test asks for at least
    // one.
    ASSERT_TRUE(s.Wait([](const SimCounters& k) { return k.stallsBegun >= 1; }));
    // Switching stalls off (ending one under way, if any): the echo comes and no stall follows.
    o.stallSeconds = 0;
    s.sim.SetOptions(o);
    ASSERT_TRUE(heartbeat(3));
    echo = c.ReadFrame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->body, HeartBody(3));  // heartbeat 2's echo was dropped
    const auto stalls = s.sim.Counters().stallsBegun;
    // 700 ms is more than two of the old 0.3 s periods, so a stall timer left running would show
    // up in the count.
    EXPECT_TRUE(c.QuietFor(700ms));
    EXPECT_EQ(s.sim.Counters().stallsBegun, stalls);
}

TEST(GatewaySimImpair, BadValuesAreRefused) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*set)(SimOptions&);
        const char* says;
    };
    const Case cases[] = {
        {"negative delay", [](SimOptions& o) { o.delayMs = -1; }, "delay must lie in 0..86400000 ms"},
        {"NaN jitter", [](SimOptions& o) { o.jitterMs = std::nan(""); }, "jitter must lie in"},
        {"percent over 100", [](SimOptions& o) { o.dropEchoPercent = 100.5; }, "0..100 percent"},
        {"negative percent", [](SimOptions& o) { o.dropEchoPercent = -0.1; }, "0..100 percent"},
        {"stall without a period", [](SimOptions& o) { o.stallSeconds = 1; }, "must be longer than the stall"},
        {"period as long as the stall",
         [](SimOptions& o) {
             o.stallSeconds = 2;
             o.stallEverySeconds = 2;
         },
         "must be longer than the stall"},
        {"negative period", [](SimOptions& o) { o.stallEverySeconds = -3; }, "stall period must lie in"},
    };
    // Each bad value is tried in two ways: Validate() must name the problem, and a running
    // simulator must refuse the change by throwing.
    GatewaySim running;
    running.Start();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each row starts from the defaults, so its one or two changes alone cause the refusal.
        // For "stall without a period" the period is left at its default.
        SimOptions o;
        tc.set(o);
        EXPECT_THAT(gcsim::Validate(o), ::testing::HasSubstr(tc.says));
        EXPECT_THROW(running.SetOptions(o), std::invalid_argument);
    }
    // Two rows tried to set this field, to 100.5 and to -0.1. Still reading 0 shows that the check
    // comes before anything is stored.
    EXPECT_EQ(running.Options().dropEchoPercent, 0.0);  // a refused change leaves the options alone
}

TEST(GatewaySimImpair, SeedIsTheGivenOneOrAKeptRandomOne) {
    SimOptions o;
    o.seed = 12345;
    // The seed can be read from a simulator that was never started.
    EXPECT_EQ(GatewaySim(o).Seed(), 12345u);
    GatewaySim random;
    const auto drawn = random.Seed();
    random.SetOptions(SimOptions{});  // no seed: the drawn one stays
    EXPECT_EQ(random.Seed(), drawn);
    // A seed given later replaces the drawn one, while options without a seed do not bring about a
    // new draw.
    random.SetOptions(o);
    EXPECT_EQ(random.Seed(), 12345u);
    EXPECT_EQ(gcsim::DescribeImpairment(SimOptions{}), "no link impairment");
    o.delayMs = 100;
    o.jitterMs = 20;
    o.dropEchoPercent = 2.5;
    o.stallSeconds = 3;
    o.stallEverySeconds = 10;
    // The seed is still 12345 in these options, yet the text leaves it out. Numbers are written
    // without trailing zeros: 100 and 2.5, not 100.0 or 2.50.
    EXPECT_EQ(gcsim::DescribeImpairment(o),
              "delay 100 ms, jitter 0..20 ms, drop 2.5% of heartbeat echoes, stall 3 s every 10 s");
}

}  // namespace
