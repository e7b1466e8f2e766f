// Fault injection: every behaviour of the scripted gateway against a real channel over loopback,
// one table row per gtest case (so CTest runs them side by side). Each row states what the
// client must do: Connect's result, the failed attempts it logs with their retry numbers, and
// what follows (reconnect, close for good, heartbeat lines, the link kept). Every row also checks
// the invariants: every attempt is one TCP connection with one SYN and logs its outcome; every
// socket the channel made is closed once it is done with; no descriptor or thread outlives the
// row.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Assets/script/Net/Kcp/KcpChannel.h"
#include "Engine/core/clock.hpp"
#include "Tools/gateway-sim/gateway_sim.hpp"
#include "tests/net/net_test_util.hpp"
#include "tests/reliability/reliability_util.hpp"
#include "tests/support/gateway.hpp"

using namespace std::chrono_literals;
using nettest::Clock;

namespace {

constexpr int32_t kServerId = 40372;
const std::string kDisconnect = "on kcp socket disconnect...";

// What a row works with after Connect has ended.
struct RowRun {
    gcsim::GatewaySim& sim;
    std::shared_ptr<KcpChannel> channel;
    bool connected = false;

    uint64_t Syns() const { return sim.Counters().Received(gcsim::kind::SYN); }
    std::vector<gcsim::ConnectionInfo> Connections() const { return sim.Counters().connections; }
    // Pumps until the channel has a connected socket after `syns` handshakes in all.
    bool ReconnectedAfter(uint64_t syns, std::chrono::milliseconds timeout = 10s) const {
        return gc::test::PumpUntil(
            [&] { return Syns() >= syns && channel->CurrentSocket() && !channel->IsConnecting(); }, timeout);
    }
};

struct Row {
    std::string name;
    gcsim::SimOptions options;
    bool connects = true;        // Connect's result
    std::vector<int> failures;   // tryNum of each "connect server failed..." during Connect
    std::chrono::milliseconds connectAtLeast{0};  // Connect takes at least this long
    std::function<void(RowRun&)> then;  // what the client must do afterwards
    bool peerSeesCloses = true;  // false: the gateway stops reading, so it never sees a close
};

// Test names carry the row's name; this keeps gtest from dumping the row's bytes as well.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

using gc::test::AfterHandshake;
using gc::test::Refusing;

std::string FailureLine(int tryNum) { return "connect server failed...:0 tryNum=" + std::to_string(tryNum); }

// After a refusal or running out of retries: nothing more is tried, and the channel stays open
// without a live link.
void GaveUp(RowRun& r) {
    const uint64_t syns = r.Syns();
    gc::test::PumpFor(1300ms);  // longer than the retry delay
    EXPECT_EQ(r.Syns(), syns) << "no attempt after giving up";
    EXPECT_FALSE(r.channel->IsClose());
    EXPECT_FALSE(r.channel->IsConnecting());
}

// The link is up and stays up: the first heartbeat is echoed and its latency logged.
void HeartbeatsFlow(RowRun& r) {
    ASSERT_TRUE(gc::test::PumpUntil(
        [&] { return r.sim.Counters().heartbeatsEchoed >= 1 && reltest::LineRecord::Starting("heartbeat latency:") >= 1; },
        12s));
    EXPECT_EQ(reltest::LineRecord::Starting("heartbeat timeout:"), 0);
    EXPECT_EQ(reltest::LineRecord::Exactly(kDisconnect), 0);
    EXPECT_EQ(r.Syns(), 1u);
}

// Connected after refused attempts: the link then works like any other.
void HeartbeatsFlowAfterRetries(RowRun& r) {
    ASSERT_TRUE(gc::test::PumpUntil([&] { return r.sim.Counters().heartbeatsEchoed >= 1; }, 12s));
    EXPECT_EQ(reltest::LineRecord::Exactly(kDisconnect), 0);
}

// The gateway ended the link after the handshake with a close notice: the channel closes itself
// and never reconnects.
void ClosedForGood(RowRun& r) {
    ASSERT_TRUE(gc::test::PumpUntil([&] { return r.channel->IsClose(); }, 5s));
    EXPECT_EQ(reltest::LineRecord::Exactly("server disconnected..."), 1) << "the socket's line";
    EXPECT_EQ(reltest::LineRecord::Exactly(kDisconnect), 1);
    EXPECT_EQ(reltest::LineRecord::Exactly("server disconnected...."), 1) << "the channel's line";
    const auto all = reltest::LineRecord::All();
    const auto at = [&](const std::string& t) { return std::find(all.begin(), all.end(), t) - all.begin(); };
    EXPECT_LT(at(kDisconnect), at("server disconnected...."));
    gc::test::PumpFor(600ms);
    EXPECT_EQ(r.Syns(), 1u) << "no reconnect";
    EXPECT_FALSE(r.channel->IsConnecting());
}

// The link was lost (not by a close notice): one disconnect line, then a reconnect that presents
// the first net id and is served with heartbeats again.
void Reconnects(RowRun& r) {
    const int64_t firstId = r.channel->NetId();
    ASSERT_TRUE(r.ReconnectedAfter(2)) << "no reconnect";
    gc::test::PumpFor(200ms);
    EXPECT_EQ(reltest::LineRecord::Exactly(kDisconnect), 1);
    EXPECT_FALSE(r.channel->IsClose());
    const auto conns = r.Connections();
    ASSERT_GE(conns.size(), 2u);
    EXPECT_EQ(conns[1].synNetId, firstId) << "the reconnect resumes the link";
    EXPECT_EQ(r.channel->NetId(), firstId);
    ASSERT_TRUE(gc::test::PumpUntil([&] { return r.Connections()[1].heartbeatsEchoed >= 1; }, 12s))
        << "heartbeats resume on the new connection";
    EXPECT_EQ(r.Syns(), 2u);
}

std::vector<Row> Rows() {
    std::vector<Row> rows;
    rows.push_back({"Accept", {}, true, {}, 0ms, HeartbeatsFlow});

    // Refusals of the handshake.
    rows.push_back({"RefuseNoInnerServerAlways", Refusing(gcsim::kind::NO_INNER_SERVER), false, {4}, 0ms, GaveUp});
    rows.push_back({"RefuseCloseAlways", Refusing(gcsim::kind::CLOSE), false, {4}, 0ms, GaveUp});
    // A refusal for good ends the request even when the next attempt would be accepted.
    rows.push_back({"RefuseNoInnerServerOnce", Refusing(gcsim::kind::NO_INNER_SERVER, 1), false, {4}, 0ms, GaveUp});
    rows.push_back({"RefuseCloseOnce", Refusing(gcsim::kind::CLOSE, 1), false, {4}, 0ms, GaveUp});
    // NO_GATE_CONNECT is retried, 1000 ms apart, four times at most.
    rows.push_back({"RefuseNoGateConnectTwice", Refusing(gcsim::kind::NO_GATE_CONNECT, 2), true, {4, 3}, 1900ms,
                    HeartbeatsFlowAfterRetries});
    rows.push_back({"RefuseNoGateConnectFourTimes", Refusing(gcsim::kind::NO_GATE_CONNECT, 4), true, {4, 3, 2, 1},
                    3900ms, nullptr});
    rows.push_back({"RefuseNoGateConnectFiveTimes", Refusing(gcsim::kind::NO_GATE_CONNECT, 5), false,
                    {4, 3, 2, 1, 0}, 3900ms, GaveUp});
    rows.push_back({"RefuseNoGateConnectAlways", Refusing(gcsim::kind::NO_GATE_CONNECT), false, {4, 3, 2, 1, 0},
                    3900ms, GaveUp});
    // A first frame of any other kind is a failure that may be retried.
    rows.push_back({"ReplyHeartOnce", Refusing(gcsim::kind::HEART, 1), true, {4}, 900ms, nullptr});
    rows.push_back({"ReplyMsgOnce", Refusing(gcsim::kind::MSG, 1), true, {4}, 900ms, nullptr});
    rows.push_back({"ReplyUnknownKindOnce", Refusing(200, 1), true, {4}, 900ms, nullptr});

    // A gateway that never answers: 5 s, then four times 1 s of delay and a 3 s attempt.
    {
        gcsim::SimOptions o;
        o.scenario = gcsim::Scenario::Silent;
        rows.push_back({"Silent", o, false, {4, 3, 2, 1, 0}, 20900ms, GaveUp});
    }

    // Trouble after the handshake.
    rows.push_back({"DropAfterService", AfterHandshake(gcsim::Scenario::Drop, 0.3, 1), true, {}, 0ms, Reconnects});
    rows.push_back({"SendClose", AfterHandshake(gcsim::Scenario::SendClose, 0.2), true, {}, 0ms, ClosedForGood});
    rows.push_back({"SendNoInnerServer", AfterHandshake(gcsim::Scenario::SendNoInnerServer, 0.2), true, {}, 0ms, ClosedForGood});
    rows.push_back({"SendNoGateConnect", AfterHandshake(gcsim::Scenario::SendNoGateConnect, 0.2, 1), true, {}, 0ms, [](RowRun& r) {
                        ASSERT_TRUE(gc::test::PumpUntil(
                            [] { return reltest::LineRecord::Exactly("gate disconnected...") == 1; }, 5s));
                        Reconnects(r);
                        EXPECT_EQ(reltest::LineRecord::Exactly("server disconnected...."), 0);
                    }});
    rows.push_back({"LengthBelowHeader", AfterHandshake(gcsim::Scenario::ShortLength, 0.2, 1), true, {}, 0ms, Reconnects});
    rows.push_back({"LengthAboveLimit", AfterHandshake(gcsim::Scenario::LongLength, 0.2, 1), true, {}, 0ms, [](RowRun& r) {
                        Reconnects(r);
                        EXPECT_EQ(reltest::LineRecord::Exactly(
                                      "Packet size from client exceeds limit: 5242881 bytes, max 5242880 bytes"),
                                  1);
                    }});
    rows.push_back({"HeartbeatWithTwoByteBody", AfterHandshake(gcsim::Scenario::ShortHeart, 0.2, 1), true, {}, 0ms, Reconnects});

    // Heartbeat trouble: the link stays; only the log tells.
    rows.push_back({"NoHeartbeatEcho", AfterHandshake(gcsim::Scenario::NoHeartEcho, 0.0), true, {}, 0ms, [](RowRun& r) {
                        ASSERT_TRUE(gc::test::PumpUntil(
                            [] { return reltest::LineRecord::Exactly("heartbeat timeout:2") == 1; }, 12s));
                        gc::test::PumpFor(300ms);
                        EXPECT_EQ(reltest::LineRecord::Starting("heartbeat latency:"), 0);
                        EXPECT_EQ(reltest::LineRecord::Exactly(kDisconnect), 0) << "a time-out keeps the link";
                        EXPECT_EQ(r.Syns(), 1u);
                        EXPECT_FALSE(r.channel->IsConnecting());
                    }});
    {
        auto o = AfterHandshake(gcsim::Scenario::SlowHeart, 0.0);
        o.heartDelaySeconds = 1.0;
        rows.push_back({"SlowHeartbeatEcho", o, true, {}, 0ms, [](RowRun&) {
                            ASSERT_TRUE(gc::test::PumpUntil(
                                [] { return reltest::LineRecord::Starting("heartbeat latency:") >= 1; }, 12s));
                            const std::string line = reltest::LineRecord::StartingWith("heartbeat latency:")[0];
                            const double ms = std::stod(line.substr(std::string("heartbeat latency:").size()));
                            EXPECT_GE(ms, 990.0) << line;
                            EXPECT_LT(ms, 2000.0) << line;
                            // Above 400 ms the latency is a warning.
                            std::lock_guard lock(Base::Debuger::toLogQueueLock);
                            int warnings = 0;
                            for (const auto& [text, color] : Base::Debuger::toLogQueue)
                                if (text.find("heartbeat latency:") != std::string::npos && color == Base::Debuger::colorWrn)
                                    ++warnings;
                            EXPECT_EQ(warnings, 1);
                        }});
    }
    {
        auto o = AfterHandshake(gcsim::Scenario::SlowHeart, 0.0);
        o.heartDelaySeconds = 2.6;
        rows.push_back({"HeartbeatEchoAfterTheTimeOut", o, true, {}, 0ms, [](RowRun& r) {
                            ASSERT_TRUE(gc::test::PumpUntil(
                                [] { return reltest::LineRecord::Exactly("heartbeat timeout:2") == 1; }, 12s));
                            ASSERT_TRUE(gc::test::PumpUntil([&] { return r.sim.Counters().heartbeatsEchoed >= 1; }, 5s));
                            gc::test::PumpFor(300ms);
                            EXPECT_EQ(reltest::LineRecord::Starting("heartbeat latency:"), 0) << "a late echo is ignored";
                            EXPECT_EQ(reltest::LineRecord::Exactly("received heartbeat... 2"), 1);
                            EXPECT_EQ(reltest::LineRecord::Exactly(kDisconnect), 0);
                        }});
    }

    // A gateway that stops reading: a send that cannot go out within its time-out closes the
    // socket, and the channel reconnects.
    rows.push_back({"StopReading", AfterHandshake(gcsim::Scenario::StopReading, 0.0, 1), true, {}, 0ms, [](RowRun& r) {
                        const std::vector<uint8_t> big(1 << 20, 0x5a);
                        const auto first = r.channel->CurrentSocket();
                        const auto deadline = Clock::now() + 60s;
                        while (r.channel->CurrentSocket() == first && Clock::now() < deadline) {
                            r.channel->Output(big);
                            gc::test::PumpFor(1ms);
                        }
                        EXPECT_EQ(reltest::LineRecord::Starting("send stalled for 5000 ms"), 1);
                        ASSERT_TRUE(r.ReconnectedAfter(2));
                        EXPECT_EQ(reltest::LineRecord::Exactly(kDisconnect), 1);
                    },
                    false});

    // Every frame from the gateway arrives in 3-byte pieces.
    {
        gcsim::SimOptions o;
        o.splitBytes = 3;
        o.splitDelaySeconds = 0.01;
        rows.push_back({"SplitDelivery", o, true, {}, 0ms, [](RowRun& r) {
                            HeartbeatsFlow(r);
                            // Heartbeats do not refresh the last-receive time: once the start-up
                            // grace is over it counts up, and only the echoed message, cut in
                            // pieces, brings it back to 0.
                            const auto silent = [&] { return r.channel->GetLastMessageTimeSecond(eng::clock::UtcNow()); };
                            ASSERT_TRUE(gc::test::PumpUntil([&] { return silent() >= 2; }, 10s));
                            const std::vector<uint8_t> body{'s', 'p', 'l', 'i', 't'};
                            r.channel->Output(body);
                            ASSERT_TRUE(gc::test::PumpUntil([&] { return r.sim.Counters().messagesEchoed == 1; }, 5s));
                            ASSERT_TRUE(gc::test::PumpUntil([&] { return silent() == 0; }, 1500ms))
                                << "the echo, cut in pieces, reached the channel";
                        }});
    }

    // The policy of a reconnect: its retries after a lost link, and the budget that every
    // success gives back.
    rows.push_back({"ReconnectRunsOutOfRetries", {}, true, {}, 0ms, [](RowRun& r) {
                        r.sim.SetOptions(Refusing(gcsim::kind::NO_GATE_CONNECT));
                        r.sim.Disconnect(r.Connections()[0].id);
                        ASSERT_TRUE(gc::test::PumpUntil(
                            [] { return reltest::LineRecord::Starting("connect server failed") == 5; }, 15s));
                        std::vector<std::string> want;
                        for (int n : {4, 3, 2, 1, 0}) want.push_back(FailureLine(n));
                        EXPECT_EQ(reltest::LineRecord::StartingWith("connect server failed"), want);
                        EXPECT_EQ(r.Syns(), 6u);
                        GaveUp(r);
                    }});
    rows.push_back({"EverySuccessRestoresTheRetries", {}, true, {}, 0ms, [](RowRun& r) {
                        for (int round = 0; round < 2; ++round) {
                            SCOPED_TRACE(round);
                            const uint64_t syns = r.Syns();
                            r.sim.SetOptions(Refusing(gcsim::kind::NO_GATE_CONNECT, 4));
                            r.sim.Disconnect(r.Connections().back().id);
                            ASSERT_TRUE(r.ReconnectedAfter(syns + 5, 15s));
                        }
                        std::vector<std::string> want;
                        for (int round = 0; round < 2; ++round)
                            for (int n : {4, 3, 2, 1}) want.push_back(FailureLine(n));
                        EXPECT_EQ(reltest::LineRecord::StartingWith("connect server failed"), want);
                        EXPECT_EQ(reltest::LineRecord::Exactly(kDisconnect), 2);
                    }});
    return rows;
}

class FaultTable : public nettest::NetFixture, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        KcpChannel::OnLongTimeNoMsgCall.Reset();
        reltest::WarmRuntime();
    }
    reltest::LineRecord record;
};

}  // namespace

TEST_P(FaultTable, ClientFollowsThePolicy) {
    const Row& row = GetParam();
    gc::test::RunningSim sim(row.options);
    // The first line opens the day's log file, which stays open.
    Base::Debuger::Log("fault row ", row.name);
    reltest::LineRecord::Clear();
    const int fds = gc::test::OpenFdCount();
    const int threads = gc::test::ThreadCount();

    RowRun run{sim, std::make_shared<KcpChannel>(kServerId)};
    const auto t0 = Clock::now();
    auto connect = run.channel->Connect("127.0.0.1", sim.Port());
    ASSERT_TRUE(gc::test::PumpUntil([&] { return connect.IsCompleted(); }, 60s)) << "Connect did not end";
    const auto took = Clock::now() - t0;
    run.connected = connect.Result();
    EXPECT_EQ(run.connected, row.connects);
    // connectAtLeast is what the policy's delays and time-outs add up to; 1.5 s over it allows a
    // loaded machine under the sanitizers and stays below the 2 s that doubling the retry delay
    // adds to two retries (and the 4 s or more of any other such change).
    EXPECT_GE(took, row.connectAtLeast);
    EXPECT_LT(took, row.connectAtLeast + 1500ms);

    std::vector<std::string> wantFailures;
    for (int n : row.failures) wantFailures.push_back(FailureLine(n));
    EXPECT_EQ(reltest::LineRecord::StartingWith("connect server failed"), wantFailures);
    // One TCP connection and one SYN per attempt, and each attempt's outcome is logged.
    const uint64_t attempts = row.failures.size() + (row.connects ? 1 : 0);
    EXPECT_EQ(sim.Counters().connectionsAccepted, attempts);
    EXPECT_EQ(run.Syns(), attempts);
    EXPECT_EQ(reltest::LineRecord::Exactly("tcp connect success.."), row.connects ? 1 : 0);

    if (row.then) row.then(run);
    if (HasFatalFailure()) return;

    // Done with the channel: every connection it made is closed, each socket logged its close
    // once, and nothing is left behind.
    run.channel->Close();
    if (row.peerSeesCloses) {
        ASSERT_TRUE(gc::test::PumpUntil(
            [&] {
                const auto k = sim.Counters();
                return k.connectionsClosed == k.connectionsAccepted;
            },
            10s))
            << "a connection of the channel stayed open";
    }
    const auto k = sim.Counters();
    EXPECT_EQ(reltest::LineRecord::Exactly("close connection layer....127.0.0.1"),
              static_cast<int>(k.connectionsAccepted));
    sim.Stop();  // its own connections count among the process's descriptors too
    EXPECT_TRUE(gc::test::PumpUntil([&] { return gc::test::OpenFdCount() <= fds; }, 5s))
        << "descriptors before " << fds << ", after:\n" << reltest::DescribeFds();
    EXPECT_LE(gc::test::ThreadCount(), threads);
}

INSTANTIATE_TEST_SUITE_P(Gateway, FaultTable, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });
