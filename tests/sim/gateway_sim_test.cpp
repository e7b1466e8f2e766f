// The scripted gateway, driven over loopback by a raw-socket client.
#include "Tools/gateway-sim/gateway_sim.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/sim/raw_client.hpp"

namespace {

using namespace simtest;
using gcsim::GatewaySim;
using gcsim::Scenario;
using gcsim::SimCounters;
using gcsim::SimOptions;
namespace kind = gcsim::kind;
using ::testing::HasSubstr;

// Server id used in the client frames. In the byte arrays below it appears as 0x9DB4, the last two
// bytes of a header.
constexpr std::int32_t kServer = 40372;

// A started simulator that keeps its log lines and trace events for the test.
class Harness {
public:
    explicit Harness(SimOptions o = {}) : sim(std::move(o)) {
        sim.SetLog([this](std::string_view line) {
            std::lock_guard lk(mu_);
            // The line arrives as a view, so its text is copied into a string of its own before
            // the callback returns.
            logs_.emplace_back(line);
        });
        sim.SetTrace([this](const gcsim::TraceEvent& e) {
            std::lock_guard lk(mu_);
            traces_.push_back(e);
        });
        // Both callbacks are in place before this call, so nothing logged or traced at startup is
        // missed. The address and port are copied because a stopped simulator reports port 0, and
        // one test needs the old port after that.
        endpoint = sim.Start();
        port = sim.Port();
    }
    ~Harness() { sim.Stop(); }  // its last log lines still need the vectors below

    // The copy is made under the lock, so the caller can go through it while the simulator keeps
    // logging.
    std::vector<std::string> Logs() {
        std::lock_guard lk(mu_);
        return logs_;
    }
    std::vector<gcsim::TraceEvent> Traces() {
        std::lock_guard lk(mu_);
        return traces_;
    }
    // Tests wait on counters through this before they check values, since a client may see bytes
    // before the simulator's bookkeeping has caught up. False means that the timeout ran out.
    bool Wait(const std::function<bool(const SimCounters&)>& pred, std::chrono::milliseconds t = 5000ms) {
        return sim.WaitFor(pred, t);
    }
    // Searches a snapshot and does not wait for a line to appear. Tests call it after a counter
    // has shown that the event took place.
    bool LogHas(const std::string& needle) {
        for (const auto& l : Logs())
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }

    GatewaySim sim;
    std::string endpoint;
    std::uint16_t port = 0;

private:
    std::mutex mu_;
    std::vector<std::string> logs_;
    std::vector<gcsim::TraceEvent> traces_;
};

// Options for one scenario and its delay, with the rest at their defaults.
SimOptions With(Scenario s, double after = 0.0) {
    SimOptions o;
    o.scenario = s;
    o.afterSeconds = after;
    return o;
}

// Connects and sends SYN; returns the first frame back, if any.
std::optional<RxFrame> Handshake(RawClient& c, std::uint16_t port, std::int64_t netId = 0,
                                 std::chrono::milliseconds timeout = 5000ms) {
    // An empty result can mean a failed connect, a failed send or no frame in time. The caller
    // owns the client, so the connection stays open afterwards and can go on being used.
    if (!c.Connect(port)) return std::nullopt;
    if (!c.Send(Frame(kind::SYN, netId, kServer))) return std::nullopt;
    return c.ReadFrame(timeout);
}

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- handshake ------------------------------------------------------------------------------

TEST(GatewaySimHandshake, AckBytesAndCountersForTheWorkedExample) {
    SimOptions o;
    o.netId = 5;
    Harness h(o);
    EXPECT_THAT(h.endpoint, ::testing::StartsWith("127.0.0.1:"));
    EXPECT_NE(h.port, 0);

    RawClient c;
    ASSERT_TRUE(c.Connect(h.port));
    // The layout is a 4-byte length, 1 byte for the kind, 8 for the net id and 4 for the server
    // id. The length does not count itself, so an empty body gives 1 + 8 + 4 = 13, or 0x0D, and 17
    // bytes in all.
    const Bytes syn = {0x00, 0x00, 0x00, 0x0D, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x9D, 0xB4};
    // Ties the Frame helper to bytes written out by hand. The other tests build their input with
    // it, so an error there has to show here.
    ASSERT_EQ(syn, Frame(kind::SYN, 0, kServer));
    ASSERT_TRUE(c.Send(syn));
    auto ack = c.ReadExact(17);
    ASSERT_TRUE(ack);
    // The reply differs from the request in two places: the kind is 0x1F, and the net id holds the
    // 5 set in the options.
    const Bytes expected = {0x00, 0x00, 0x00, 0x0D, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00, 0x00, 0x9D, 0xB4};
    EXPECT_EQ(*ack, expected);

    // The client can read the ACK before the counter has moved, so the test waits before it takes
    // the snapshot.
    ASSERT_TRUE(h.Wait([](const SimCounters& s) { return s.handshakesAccepted == 1; }));
    auto s = h.sim.Counters();
    EXPECT_EQ(s.connectionsAccepted, 1u);
    // This counts replies of whatever kind, while handshakesAccepted counts successful handshakes.
    // The refusal test below sees 1 here and 0 there.
    EXPECT_EQ(s.handshakesAnswered, 1u);
    EXPECT_EQ(s.Received(kind::SYN), 1u);
    // Checked with ASSERT because the pointer is used on the next lines.
    ASSERT_NE(s.LastSyn(), nullptr);
    EXPECT_EQ(s.LastSyn()->synNetId, 0);
    EXPECT_EQ(s.LastSyn()->synServerId, kServer);
    EXPECT_EQ(s.LastSyn()->reply, kind::ACK);
    EXPECT_EQ(s.LastSyn()->netId, 5);
}

TEST(GatewaySimHandshake, NetIdRules) {
    struct Case {
        const char* name;
        // Empty means that the option is not set, which is a different case from a fixed id of 0.
        std::optional<std::int64_t> fixed;
        bool fresh;
        std::vector<std::int64_t> synIds;    // one connection each, in order
        std::vector<std::int64_t> ackIds;    // expected
    };
    // The rows fix the precedence. A fixed id wins over everything, then a non-zero id from the
    // SYN is kept unless fresh ids are on, and otherwise the counter supplies the next number. In
    // {0, 1, 77} the first SYN draws 1, and the second gets 1 because it asked for it.
    const Case cases[] = {
        {"counter from 1", std::nullopt, false, {0, 0, 0}, {1, 2, 3}},
        {"fixed id", 5, false, {0, 0}, {5, 5}},
        {"resumes the SYN's id", std::nullopt, false, {0, 1, 77}, {1, 1, 77}},
        {"fresh ids ignore the SYN's", std::nullopt, true, {0, 1, 77}, {1, 2, 3}},
        {"fixed id with fresh", 9, true, {0, 42}, {9, 9}},
        {"negative id resumes", std::nullopt, false, {-3}, {-3}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SimOptions o;
        o.netId = tc.fixed;
        o.freshNetId = tc.fresh;
        // A new simulator for each row starts the counter at 1 again, which the expected ids
        // depend on.
        Harness h(o);
        for (std::size_t i = 0; i < tc.synIds.size(); ++i) {
            RawClient c;
            auto reply = Handshake(c, h.port, tc.synIds[i]);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->flag, kind::ACK);
            EXPECT_EQ(reply->netId, tc.ackIds[i]);
            EXPECT_EQ(reply->serverId, kServer);
        }
        auto s = h.sim.Counters();
        // The sizes are compared first, so the indexing below stays within the list.
        ASSERT_EQ(s.connections.size(), tc.synIds.size());
        for (std::size_t i = 0; i < tc.synIds.size(); ++i) {
            // Connection ids count up from 1 in the order of accepting and are separate from net
            // ids: under the fixed id 5, connections 1 and 2 both have net id 5.
            EXPECT_EQ(s.connections[i].id, i + 1);
            EXPECT_EQ(s.connections[i].synNetId, tc.synIds[i]);
            EXPECT_EQ(s.connections[i].netId, tc.ackIds[i]);
        }
    }
}

TEST(GatewaySimHandshake, RefusalsAndOtherReplies) {
    // MSG and 200 are no refusals in the usual sense. They show that any of these bytes can be
    // sent as the handshake reply.
    for (std::uint8_t with : {kind::NO_INNER_SERVER, kind::CLOSE, kind::NO_GATE_CONNECT, kind::MSG,
                              std::uint8_t{200}}) {
        SCOPED_TRACE(gcsim::KindName(with));
        SimOptions o = With(Scenario::Refuse);
        o.refuseWith = with;
        Harness h(o);
        RawClient c;
        auto reply = Handshake(c, h.port);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->flag, with);
        // A net id is assigned even when the handshake is refused, so the first connection already
        // carries 1 in its reply.
        EXPECT_EQ(reply->netId, 1);
        EXPECT_TRUE(reply->body.empty());
        // A refused connection is left for the client to close, and its heartbeats get no echo.
        ASSERT_TRUE(c.Send(Frame(kind::HEART, 1, kServer, HeartBody(1))));
        // The heartbeat must have been read before silence means anything. Otherwise the quiet
        // spell could simply be a frame still on its way.
        ASSERT_TRUE(h.Wait([](const SimCounters& s) { return s.Received(kind::HEART) == 1; }));
        EXPECT_TRUE(c.QuietFor(200ms));
        auto s = h.sim.Counters();
        EXPECT_EQ(s.handshakesAnswered, 1u);
        EXPECT_EQ(s.handshakesAccepted, 0u);
        EXPECT_EQ(s.heartbeatsEchoed, 0u);
        EXPECT_EQ(s.connectionsClosed, 0u);
        c.Close();
        // The simulator left the connection open, so the close counter moves only after the client
        // hangs up.
        EXPECT_TRUE(h.Wait([](const SimCounters& s) { return s.connectionsClosed == 1; }));
    }
}

TEST(GatewaySimHandshake, RefusesTheFirstKThenAccepts) {
    SimOptions o = With(Scenario::Refuse);
    o.refuseWith = kind::NO_GATE_CONNECT;
    // The count covers the simulator as a whole and not one connection. Four clients in turn use
    // up two refusals and then get two ACKs.
    o.refuseCount = 2;
    Harness h(o);
    std::vector<std::uint8_t> replies;
    for (int i = 0; i < 4; ++i) {
        RawClient c;
        auto r = Handshake(c, h.port);
        ASSERT_TRUE(r);
        replies.push_back(r->flag);
    }
    EXPECT_EQ(replies, (std::vector<std::uint8_t>{kind::NO_GATE_CONNECT, kind::NO_GATE_CONNECT, kind::ACK, kind::ACK}));
}

TEST(GatewaySimHandshake, SilentReadsButNeverAnswers) {
    Harness h(With(Scenario::Silent));
    RawClient c;
    // The steps are done by hand because Handshake() would sit out its whole timeout waiting for a
    // reply that does not come.
    ASSERT_TRUE(c.Connect(h.port));
    ASSERT_TRUE(c.Send(Frame(kind::SYN, 0, kServer)));
    ASSERT_TRUE(c.Send(Frame(kind::HEART, 0, kServer, HeartBody(1))));
    // Frames are handled in order, so once the heartbeat is counted the SYN before it has been
    // handled too, and the silence below is a decision and not a delay.
    ASSERT_TRUE(h.Wait([](const SimCounters& s) { return s.Received(kind::HEART) == 1; }));
    EXPECT_TRUE(c.QuietFor(300ms));
    auto s = h.sim.Counters();
    EXPECT_EQ(s.Received(kind::SYN), 1u);
    EXPECT_EQ(s.handshakesAnswered, 0u);
    EXPECT_EQ(s.framesSent, 0u);
}

// ---- service after the handshake ------------------------------------------------------------

TEST(GatewaySimService, EchoesHeartbeatsAndMessagesWithTheConnectionsNetId) {
    Harness h;
    RawClient c;
    auto ack = Handshake(c, h.port);
    ASSERT_TRUE(ack);
    // The client stamps a stale id on purpose; the echo carries the connection's id.
    ASSERT_TRUE(c.Send(Frame(kind::HEART, 99, kServer, HeartBody(2))));
    auto heart = c.ReadFrame();
    ASSERT_TRUE(heart);
    EXPECT_EQ(heart->flag, kind::HEART);
    EXPECT_EQ(heart->netId, ack->netId);
    EXPECT_EQ(heart->serverId, kServer);
    EXPECT_EQ(heart->body, HeartBody(2));
    // The length counts 13 header bytes and the 30 bytes of a heartbeat body.
    EXPECT_EQ(heart->length, 43);

    // The zero byte and 0xFF show that the body is treated as raw bytes, neither cut at a
    // terminator nor checked as text.
    const Bytes msg = {'h', 'e', 'l', 'l', 'o', 0, 0xFF};
    // The server id here is not the one from the handshake. The echo takes it from the frame,
    // unlike the net id, which comes from the connection.
    ASSERT_TRUE(c.Send(Frame(kind::MSG, ack->netId, 7, msg)));
    auto echo = c.ReadFrame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->flag, kind::MSG);
    EXPECT_EQ(echo->netId, ack->netId);
    EXPECT_EQ(echo->serverId, 7);
    EXPECT_EQ(echo->body, msg);

    auto s = h.sim.Counters();
    EXPECT_EQ(s.heartbeatsEchoed, 1u);
    EXPECT_EQ(s.messagesEchoed, 1u);
    EXPECT_EQ(s.connections.at(0).heartbeatsEchoed, 1u);
}

TEST(GatewaySimService, MessageEchoCanBeSwitchedOff) {
    SimOptions o;
    o.echoMessages = false;
    Harness h(o);
    RawClient c;
    auto ack = Handshake(c, h.port);
    ASSERT_TRUE(ack);
    ASSERT_TRUE(c.Send(Frame(kind::MSG, ack->netId, kServer, Bytes{1, 2, 3})));
    ASSERT_TRUE(c.Send(Frame(kind::HEART, ack->netId, kServer, HeartBody(3))));
    // Replies keep the order of requests, so the heartbeat echo coming first shows no MSG was sent.
    auto first = c.ReadFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->flag, kind::HEART);
    // Switching the echo off does not stop messages from being read and counted.
    EXPECT_EQ(h.sim.Counters().Received(kind::MSG), 1u);
}

TEST(GatewaySimService, FramesCutAnywhereOrPackedTogetherAreRead) {
    Harness h;
    // A chunk of 1 splits every field, 16 cuts the 17-byte SYN one byte before its end, and 0
    // stands for sending everything in one write.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{16}, std::size_t{0}}) {
        SCOPED_TRACE(chunk);
        Bytes stream = Frame(kind::SYN, 0, kServer);
        for (int id = 1; id <= 3; ++id) {
            Bytes hb = Frame(kind::HEART, 0, kServer, HeartBody(id));
            stream.insert(stream.end(), hb.begin(), hb.end());
        }
        RawClient c;
        ASSERT_TRUE(c.Connect(h.port));
        if (chunk == 0) {
            ASSERT_TRUE(c.Send(stream));
        } else {
            // The stream is 17 + 3 * 47 = 158 bytes, which 3 and 16 do not divide evenly. The
            // minimum keeps the last piece inside the buffer: with 16 it starts at 144 and is 14
            // bytes long.
            for (std::size_t i = 0; i < stream.size(); i += chunk)
                ASSERT_TRUE(c.Send(std::span<const std::uint8_t>(stream).subspan(i, std::min(chunk, stream.size() - i))));
        }
        auto ack = c.ReadFrame();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->flag, kind::ACK);
        // The heartbeats were sent without waiting for the ACK, so bytes that arrive with or after
        // the SYN must be kept and answered after it.
        for (int id = 1; id <= 3; ++id) {
            auto hb = c.ReadFrame();
            ASSERT_TRUE(hb);
            EXPECT_EQ(hb->flag, kind::HEART);
            EXPECT_EQ(hb->body, HeartBody(id));
        }
    }
}

TEST(GatewaySimService, LargestAcceptedFrameIsEchoed) {
    Harness h;
    RawClient c;
    auto ack = Handshake(c, h.port);
    ASSERT_TRUE(ack);
    // The limit applies to the length field, which includes 13 header bytes. The largest body is
    // therefore 5242880 - 13 = 5242867 bytes.
    Bytes body(static_cast<std::size_t>(gcsim::kMaxFrameLength - 13));
    // Neighbouring bytes differ and the pattern repeats only after 256, so most lost, doubled or
    // shifted pieces would show in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 31);
    ASSERT_TRUE(c.Send(Frame(kind::MSG, ack->netId, kServer, body)));
    auto echo = c.ReadFrame(20000ms);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->length, gcsim::kMaxFrameLength);
    EXPECT_EQ(echo->body, body);
}

TEST(GatewaySimService, ServesManyClientsAtOnce) {
    Harness h;
    constexpr int kClients = 24;
    // The vector keeps every client alive until the end of the test, so all 24 connections are
    // open together.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(clients.back()->Connect(h.port));
        // Each client uses its own server id, which makes a reply that reaches the wrong
        // connection recognisable.
        ASSERT_TRUE(clients.back()->Send(Frame(kind::SYN, 0, kServer + i)));
    }
    std::set<std::int64_t> ids;
    for (int i = 0; i < kClients; ++i) {
        auto ack = clients[static_cast<std::size_t>(i)]->ReadFrame();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->flag, kind::ACK);
        EXPECT_EQ(ack->serverId, kServer + i);
        ids.insert(ack->netId);
    }
    // A set drops duplicates, so 24 entries mean that no two connections were given the same net
    // id.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients));
    // Going backwards shows that service does not depend on the order in which the clients were
    // accepted.
    for (int i = kClients - 1; i >= 0; --i) {
        auto& c = *clients[static_cast<std::size_t>(i)];
        ASSERT_TRUE(c.Send(Frame(kind::HEART, 0, kServer + i, HeartBody(i + 1))));
        auto hb = c.ReadFrame();
        ASSERT_TRUE(hb);
        EXPECT_EQ(hb->body, HeartBody(i + 1));
    }
    EXPECT_EQ(h.sim.Counters().connectionsAccepted, static_cast<std::uint64_t>(kClients));
}

// ---- timed scenarios ------------------------------------------------------------------------

TEST(GatewaySimTimed, ActsAfterTheDelayWithWhatItSends) {
    constexpr double kAfter = 0.3;
    struct Case {
        Scenario scenario;
        // Chooses how the row is checked. When it is true the prefix is left empty and the test
        // looks for the end of the connection instead.
        bool closes;   // the simulator ends the TCP connection
        Bytes prefix;  // otherwise: the first bytes that arrive (netId 1, server 40372)
    };
    // Net id 1 is right because each row has a new simulator, whose counter gives its first
    // connection 1.
    auto frameOf = [](std::uint8_t flag) { return Frame(flag, 1, kServer); };
    // A length of 12 is one less than the 13 header bytes it has to cover.
    Bytes shortLen = {0x00, 0x00, 0x00, 0x0C};
    // 0x00500001 is 5242881, one more than the largest accepted length.
    Bytes longLen = {0x00, 0x50, 0x00, 0x01};
    // Here the length field is correct and only the body is too short for a heartbeat.
    Bytes shortHeart = Frame(kind::HEART, 1, kServer, Bytes{0, 0});
    const Case cases[] = {
        {Scenario::Drop, true, {}},
        {Scenario::SendClose, false, frameOf(kind::CLOSE)},
        {Scenario::SendNoInnerServer, false, frameOf(kind::NO_INNER_SERVER)},
        {Scenario::SendNoGateConnect, false, frameOf(kind::NO_GATE_CONNECT)},
        {Scenario::ShortLength, false, shortLen},
        {Scenario::LongLength, false, longLen},
        {Scenario::ShortHeart, false, shortHeart},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(gcsim::ScenarioName(tc.scenario)));
        Harness h(With(tc.scenario, kAfter));
        RawClient c;
        auto ack = Handshake(c, h.port);
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->flag, kind::ACK);
        // The clock starts when the client has read the ACK, a little after the simulator sent it.
        // The measured time can thus fall slightly short of the delay, hence the allowance of 0.02
        // s.
        const auto acked = Clock::now();
        if (tc.closes) {
            EXPECT_TRUE(c.WaitClosed(5000ms));
            EXPECT_GE(SecondsSince(acked), kAfter - 0.02);
            EXPECT_TRUE(h.Wait([](const SimCounters& s) { return s.connectionsClosed == 1; }));
            EXPECT_THAT(h.sim.Counters().connections.at(0).closeReason, HasSubstr("drop"));
            continue;
        }
        // Only the expected bytes are read. For the two rows with a wrong length, four bytes are
        // enough to recognise the frame, and what follows is left alone.
        auto got = c.ReadExact(tc.prefix.size(), 5000ms);
        ASSERT_TRUE(got);
        EXPECT_GE(SecondsSince(acked), kAfter - 0.02);
        EXPECT_EQ(*got, tc.prefix);
        // The simulator keeps the connection and keeps serving after a notice.
        if (tc.scenario == Scenario::SendClose || tc.scenario == Scenario::SendNoGateConnect) {
            ASSERT_TRUE(c.Send(Frame(kind::HEART, 1, kServer, HeartBody(5))));
            auto hb = c.ReadFrame();
            ASSERT_TRUE(hb);
            EXPECT_EQ(hb->body, HeartBody(5));
        }
    }
}

TEST(GatewaySimTimed, ShortLengthFrameHasExactlyTwelveBytesAfterItsLength) {
    // With a delay of 0 the faulty frame comes right after the ACK, which Handshake() has taken
    // off the stream by the time the bytes are read.
    Harness h(With(Scenario::ShortLength, 0.0));
    RawClient c;
    ASSERT_TRUE(Handshake(c, h.port));
    // Four length bytes plus the 12 that they announce. The quiet check after it makes sure that
    // nothing more follows.
    auto bytes = c.ReadExact(16);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((Bytes(bytes->begin(), bytes->begin() + 5)), (Bytes{0, 0, 0, 0x0C, kind::MSG}));
    EXPECT_TRUE(c.QuietFor(200ms));
    auto traces = h.Traces();
    ASSERT_FALSE(traces.empty());
    // The faulty frame is the last thing sent, so it is the last event. The trace reports the
    // length as written, 12, and marks the event as malformed.
    EXPECT_TRUE(traces.back().malformed);
    EXPECT_EQ(traces.back().lengthField, 12);
}

TEST(GatewaySimTimed, OnlyTheFirstKAcceptedConnectionsGetTheAction) {
    SimOptions o = With(Scenario::Drop, 0.1);
    // The limit counts accepted connections. The first uses it up, and the second is served as if
    // no scenario were set.
    o.afterCount = 1;
    Harness h(o);
    RawClient first;
    ASSERT_TRUE(Handshake(first, h.port));
    EXPECT_TRUE(first.WaitClosed());
    RawClient second;
    auto ack = Handshake(second, h.port);
    ASSERT_TRUE(ack);
    EXPECT_TRUE(second.QuietFor(400ms));  // well past the 0.1 s drop
    // Silence alone would also fit a connection that is stuck, so a heartbeat shows that it is
    // still being served.
    ASSERT_TRUE(second.Send(Frame(kind::HEART, ack->netId, kServer, HeartBody(1))));
    EXPECT_TRUE(second.ReadFrame());
}

TEST(GatewaySimTimed, StopsEchoingHeartbeatsAfterTheDelay) {
    Harness h(With(Scenario::NoHeartEcho, 0.3));
    RawClient c;
    auto ack = Handshake(c, h.port);
    ASSERT_TRUE(ack);
    const auto acked = Clock::now();
    // Sent at once, well before the 0.3 s are over, to show that echoes work until then.
    ASSERT_TRUE(c.Send(Frame(kind::HEART, ack->netId, kServer, HeartBody(1))));
    auto early = c.ReadFrame();
    ASSERT_TRUE(early);
    EXPECT_EQ(early->body, HeartBody(1));
    // Waits until 450 ms after the ACK whatever the first echo took: if 20 ms have gone by, 430
    // are left. The second heartbeat is then sent well past the 0.3 s mark.
    EXPECT_TRUE(c.QuietFor(std::chrono::milliseconds(450) -
                           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - acked)));
    ASSERT_TRUE(c.Send(Frame(kind::HEART, ack->netId, kServer, HeartBody(2))));
    // Receiving goes on after the echoes stop. The wait makes sure that the heartbeat has been
    // read, so the silence after it means that the echo was withheld.
    ASSERT_TRUE(h.Wait([](const SimCounters& s) { return s.Received(kind::HEART) == 2; }));
    EXPECT_TRUE(c.QuietFor(300ms));
    EXPECT_EQ(h.sim.Counters().heartbeatsEchoed, 1u);
}

TEST(GatewaySimTimed, EchoesHeartbeatsLateInOrder) {
    SimOptions o = With(Scenario::SlowHeart, 0.0);
    o.heartDelaySeconds = 0.3;
    Harness h(o);
    RawClient c;
    auto ack = Handshake(c, h.port);
    ASSERT_TRUE(ack);
    const auto sent = Clock::now();
    // Both heartbeats are sent before either echo is due, so two delayed replies are pending at
    // once and must leave in the order of their requests.
    ASSERT_TRUE(c.Send(Frame(kind::HEART, ack->netId, kServer, HeartBody(1))));
    ASSERT_TRUE(c.Send(Frame(kind::HEART, ack->netId, kServer, HeartBody(2))));
    auto a = c.ReadFrame();
    ASSERT_TRUE(a);
    // The limit is 0.28 s against a delay of 0.3 s, which leaves room for small timing
    // differences.
    EXPECT_GE(SecondsSince(sent), 0.28);
    auto b = c.ReadFrame();
    ASSERT_TRUE(b);
    EXPECT_EQ(a->body, HeartBody(1));
    EXPECT_EQ(b->body, HeartBody(2));
}

TEST(GatewaySimTimed, StopsReadingSoTheClientsWritesPileUp) {
    Harness h(With(Scenario::StopReading, 0.0));
    RawClient c;
    auto ack = Handshake(c, h.port);
    ASSERT_TRUE(ack);
    const Bytes heart = Frame(kind::HEART, ack->netId, kServer, HeartBody(1));
    // Sent after the ACK, when reading has already ended. The check at the end of the test looks
    // for this heartbeat and must find a count of 0.
    ASSERT_TRUE(c.Send(heart));
    // Keep writing without blocking until the kernel buffers are full.
    Bytes block(64 * 1024, 0xAB);
    std::size_t total = 0;
    bool full = false;
    const auto deadline = Clock::now() + 10s;
    // Two limits keep the loop from running for ever if the simulator does read: ten seconds and
    // 512 MiB. Reaching either leaves full false, and the test fails.
    while (Clock::now() < deadline && total < (512u << 20)) {
        ssize_t n = c.TrySend(block);
        ASSERT_GE(n, 0);
        // A result of 0 is taken to mean that no more bytes could be queued, which happens once
        // the buffers on both sides are full.
        if (n == 0) {
            full = true;
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(full) << "wrote " << total << " bytes without the peer reading";
    EXPECT_TRUE(c.QuietFor(100ms));
    EXPECT_EQ(h.sim.Counters().Received(kind::HEART), 0u);
}

TEST(GatewaySimTimed, SplitDeliverySendsSegmentsWithDelays) {
    SimOptions o;
    o.netId = 5;
    o.splitBytes = 5;
    o.splitDelaySeconds = 0.05;
    Harness h(o);
    RawClient c;
    ASSERT_TRUE(c.Connect(h.port));
    const auto sent = Clock::now();
    ASSERT_TRUE(c.Send(Frame(kind::SYN, 0, kServer)));
    // 17 bytes in segments of 5, 5, 5, 2: three gaps.
    auto first = c.ReadExact(5);
    ASSERT_TRUE(first);
    // Must be checked before the next read, which would fill the buffer again.
    EXPECT_EQ(c.Buffered(), 0u) << "more than one segment arrived at once";
    auto rest = c.ReadExact(12);
    ASSERT_TRUE(rest);
    EXPECT_GE(SecondsSince(sent), 0.14);
    first->insert(first->end(), rest->begin(), rest->end());
    // Put together, the pieces must be the very frame that would have been sent whole.
    EXPECT_EQ(*first, Frame(kind::ACK, 5, kServer));
    // The trace shows one event per frame, not per segment.
    auto traces = h.Traces();
    EXPECT_EQ(std::count_if(traces.begin(), traces.end(),
                            [](const gcsim::TraceEvent& e) { return e.direction == gcsim::Direction::Out; }),
              1);
}

// ---- bad clients ----------------------------------------------------------------------------

TEST(GatewaySimBadClient, IsDisconnectedWithALogLineAndTheServerCarriesOn) {
    // Spares the rows from naming the element type and writes a raw byte string as it goes over
    // the wire.
    auto raw = [](std::initializer_list<std::uint8_t> b) { return Bytes(b); };
    // A valid SYN comes first. Without it the connection would be ended for not starting with SYN,
    // and the unknown kind would not be what is tested.
    Bytes unknownKind = Frame(kind::SYN, 0, kServer);
    {
        Bytes u = Frame(7, 0, kServer);
        unknownKind.insert(unknownKind.end(), u.begin(), u.end());
    }
    // The SYN is needed here for the same reason. The heartbeat after it has a correct length
    // field but a body of only two bytes.
    Bytes shortHeart = Frame(kind::SYN, 0, kServer);
    {
        Bytes hb = Frame(kind::HEART, 1, kServer, Bytes{0, 1});
        shortHeart.insert(shortHeart.end(), hb.begin(), hb.end());
    }
    struct Case {
        const char* name;
        Bytes bytes;
        const char* logged;
    };
    // The length is a signed big-endian number, so FF FF FF FE reads as -2. The text row shows
    // what a web request looks like to the simulator: the letters "GET " are 0x47455420, or
    // 1195725856.
    const Case cases[] = {
        {"length 12", raw({0, 0, 0, 0x0C}), "Invalid packet size: 12 bytes"},
        {"length 0", raw({0, 0, 0, 0}), "Invalid packet size: 0 bytes"},
        {"negative length", raw({0xFF, 0xFF, 0xFF, 0xFE}), "Invalid packet size: -2 bytes"},
        {"one past the limit", raw({0x00, 0x50, 0x00, 0x01}), "exceeds limit: 5242881 bytes, max 5242880 bytes"},
        {"text instead of frames", raw({'G', 'E', 'T', ' ', '/'}), "exceeds limit: 1195725856 bytes"},
        {"unknown packet kind", unknownKind, "unknown packet kind 7"},
        {"heartbeat with a 2-byte body", shortHeart, "Heartbeat body too short: 2 bytes"},
        {"first frame is not SYN", Frame(kind::MSG, 0, kServer), "first frame is MSG, expected SYN"},
    };
    // One simulator serves all rows, so each row also shows that the one before did no lasting
    // harm.
    Harness h;
    std::uint64_t n = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ++n;
        RawClient c;
        ASSERT_TRUE(c.Connect(h.port));
        ASSERT_TRUE(c.Send(tc.bytes));
        EXPECT_TRUE(c.WaitClosed());
        // The counters add up over the rows, so after row n they must stand at n. The log line and
        // close reason are read only once the close has been counted.
        ASSERT_TRUE(h.Wait([&](const SimCounters& s) { return s.connectionsClosed == n; }));
        EXPECT_EQ(h.sim.Counters().badFrames, n);
        EXPECT_TRUE(h.LogHas(tc.logged));
        // The newest connection is last in the list, so back() is the one this row opened.
        EXPECT_THAT(h.sim.Counters().connections.back().closeReason, HasSubstr("bad frame"));
    }
    RawClient good;
    auto ack = Handshake(good, h.port);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->flag, kind::ACK);
    EXPECT_TRUE(h.sim.Running());
}

TEST(GatewaySimBadClient, AbruptDisconnectsMidFrameLeaveTheServerWorking) {
    Harness h;
    for (int i = 0; i < 5; ++i) {
        RawClient c;
        ASSERT_TRUE(c.Connect(h.port));
        Bytes half = Frame(kind::SYN, 0, kServer);
        // Nine bytes hold the length, the kind and half of the net id, so the simulator is left
        // waiting for the rest of the header.
        half.resize(9);
        ASSERT_TRUE(c.Send(half));
        linger l{1, 0};  // reset instead of a clean close
        ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // Each half-sent frame must end in a closed connection and not in one that waits for the
    // missing bytes.
    ASSERT_TRUE(h.Wait([](const SimCounters& s) { return s.connectionsClosed == 5; }));
    RawClient good;
    auto ack = Handshake(good, h.port);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->flag, kind::ACK);
}

TEST(GatewaySimBadClient, OneThatNeverReadsIsCutOffBeforeItsEchoesPileUp) {
    Harness h;
    RawClient c;
    auto ack = Handshake(c, h.port);
    ASSERT_TRUE(ack);
    // The body of 4 MiB is below the frame limit, so each message is valid by itself. Only the
    // echoes nobody collects can bring the connection down.
    const Bytes big = Frame(kind::MSG, ack->netId, kServer, Bytes(4u << 20, 0x5A));
    bool sendFailed = false;
    for (int i = 0; i < 64 && !sendFailed; ++i) sendFailed = !c.Send(big);  // 256 MiB at most, never read
    // How the client learns of the cut depends on timing: either a send fails or, if all of them
    // went through, the connection is found closed.
    EXPECT_TRUE(sendFailed || c.WaitClosed());
    ASSERT_TRUE(h.Wait([](const SimCounters& s) { return s.connectionsClosed == 1; }));
    EXPECT_THAT(h.sim.Counters().connections.at(0).closeReason, HasSubstr("client is not reading"));
    // A new client is served afterwards, so the backlog of one connection does not hold up others.
    RawClient next;
    EXPECT_TRUE(Handshake(next, h.port));
}

// ---- control from the test ------------------------------------------------------------------

TEST(GatewaySimControl, NewOptionsApplyToNewConnectionsOnly) {
    Harness h;
    RawClient old;
    auto oldAck = Handshake(old, h.port);
    ASSERT_TRUE(oldAck);

    // The open connection keeps the scenario it began with, while these options govern the ones
    // that follow. With a count of 1 the next client is refused and the one after it is accepted.
    SimOptions refuse = With(Scenario::Refuse);
    refuse.refuseWith = kind::CLOSE;
    refuse.refuseCount = 1;
    h.sim.SetOptions(refuse);
    RawClient a, b;
    auto ra = Handshake(a, h.port);
    auto rb = Handshake(b, h.port);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->flag, kind::CLOSE);
    EXPECT_EQ(rb->flag, kind::ACK);

    // The count starts again with every change.
    h.sim.SetOptions(refuse);
    RawClient d;
    // Without the second SetOptions() this client would be accepted, as the single refusal had
    // already gone to the first of the two before it.
    auto rd = Handshake(d, h.port);
    ASSERT_TRUE(rd);
    EXPECT_EQ(rd->flag, kind::CLOSE);

    // The connection from before the changes still behaves as it did.
    ASSERT_TRUE(old.Send(Frame(kind::HEART, oldAck->netId, kServer, HeartBody(4))));
    auto hb = old.ReadFrame();
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->body, HeartBody(4));
    // The options passed in the change also held port 0, as did the original ones, and the running
    // listener was not affected.
    EXPECT_EQ(h.sim.Options().port, 0);  // the listen address stays what it was
}

TEST(GatewaySimControl, SendDisconnectAndSendToAll) {
    Harness h;
    RawClient a, b, pending;
    auto ra = Handshake(a, h.port);
    auto rb = Handshake(b, h.port);
    ASSERT_TRUE(ra && rb);
    ASSERT_TRUE(pending.Connect(h.port));  // no SYN: not a served client yet
    // Waits until the third connection is known to the simulator. Otherwise its silence later
    // could just mean that it had not been accepted yet.
    ASSERT_TRUE(h.Wait([](const SimCounters& s) { return s.connectionsAccepted == 3; }));

    // The number is the connection id, not the net id. The first client finished its handshake
    // before the second connected, so it is connection 1.
    h.sim.Send(1, kind::MSG, Bytes{9, 8, 7});
    auto m = a.ReadFrame();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->flag, kind::MSG);
    EXPECT_EQ(m->netId, ra->netId);
    EXPECT_EQ(m->body, (Bytes{9, 8, 7}));

    // Goes to connections that have finished their handshake. The one that has sent no SYN must
    // receive nothing.
    h.sim.SendToAll(kind::NO_GATE_CONNECT);
    auto na = a.ReadFrame();
    auto nb = b.ReadFrame();
    ASSERT_TRUE(na && nb);
    EXPECT_EQ(na->flag, kind::NO_GATE_CONNECT);
    EXPECT_EQ(nb->flag, kind::NO_GATE_CONNECT);
    EXPECT_EQ(nb->netId, rb->netId);
    EXPECT_TRUE(pending.QuietFor(200ms));

    // Connection 2 is the second client. The first must be unaffected, which the heartbeat at the
    // end checks.
    h.sim.Disconnect(2);
    EXPECT_TRUE(b.WaitClosed());
    h.sim.Send(42, kind::MSG);  // unknown connection: nothing happens
    h.sim.Disconnect(42);
    ASSERT_TRUE(a.Send(Frame(kind::HEART, ra->netId, kServer, HeartBody(1))));
    EXPECT_TRUE(a.ReadFrame());
}

TEST(GatewaySimControl, TraceEventsCarryTheFrameFields) {
    Harness h;
    RawClient c;
    auto ack = Handshake(c, h.port, 0);
    ASSERT_TRUE(ack);
    ASSERT_TRUE(c.Send(Frame(kind::HEART, ack->netId, kServer, HeartBody(1))));
    ASSERT_TRUE(c.ReadFrame());
    auto t = h.Traces();
    // Two frames in and two out. The ASSERT protects the indexing that follows.
    ASSERT_EQ(t.size(), 4u);
    auto check = [&](const gcsim::TraceEvent& e, gcsim::Direction d, std::uint8_t flag, std::int64_t netId,
                     std::int32_t bodyLen) {
        EXPECT_EQ(e.connection, 1u);
        EXPECT_EQ(e.direction, d);
        EXPECT_EQ(e.flag, flag);
        EXPECT_EQ(e.netId, netId);
        EXPECT_EQ(e.serverId, kServer);
        EXPECT_EQ(e.bodyLength, bodyLen);
        // The length field covers the 13 header bytes and the body: 13 for the SYN and ACK, 43 for
        // the heartbeats.
        EXPECT_EQ(e.lengthField, 13 + bodyLen);
        EXPECT_FALSE(e.malformed);
    };
    check(t[0], gcsim::Direction::In, kind::SYN, 0, 0);
    check(t[1], gcsim::Direction::Out, kind::ACK, 1, 0);
    check(t[2], gcsim::Direction::In, kind::HEART, 1, 30);
    check(t[3], gcsim::Direction::Out, kind::HEART, 1, 30);

    EXPECT_THAT(gcsim::FormatTrace(t[1]),
                ::testing::MatchesRegex(R"([0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9] conn=1 out ACK netId=1 serverId=40372 bodyLen=0)"));
    // The formatter is tested on an altered copy of a real event, so no faulty frame has to be
    // sent. The extra text is expected at the end of the line.
    gcsim::TraceEvent bad = t[1];
    bad.malformed = true;
    bad.lengthField = 5242881;
    EXPECT_THAT(gcsim::FormatTrace(bad), ::testing::EndsWith(" malformed lengthField=5242881"));
    // A kind without a name is printed as its number.
    bad.flag = 200;
    EXPECT_THAT(gcsim::FormatTrace(bad), HasSubstr(" out 200 "));
}

TEST(GatewaySimControl, LogNamesConnectionsAndDisconnectReasons) {
    Harness h;
    {
        RawClient c;
        ASSERT_TRUE(Handshake(c, h.port));
    }
    ASSERT_TRUE(h.Wait([](const SimCounters& s) { return s.connectionsClosed == 1; }));
    // The port is left out because the system picks a new one for each client connection.
    EXPECT_TRUE(h.LogHas("conn 1 from 127.0.0.1:"));
    EXPECT_TRUE(h.LogHas("conn 1 closed: peer closed"));
    // The reason is kept in the counters as well as in the log, and it can still be read after the
    // connection has gone.
    EXPECT_EQ(h.sim.Counters().connections.at(0).closeReason, "peer closed");
    EXPECT_FALSE(h.sim.Counters().connections.at(0).open);
}

// ---- life cycle -----------------------------------------------------------------------------

TEST(GatewaySimLifecycle, StopClosesClientsAndCanStartAgain) {
    SimOptions o = With(Scenario::SlowHeart, 0.0);
    o.heartDelaySeconds = 30;  // a timer left pending must not hold Stop() up
    Harness h(o);
    RawClient c;
    auto ack = Handshake(c, h.port);
    ASSERT_TRUE(ack);
    ASSERT_TRUE(c.Send(Frame(kind::HEART, ack->netId, kServer, HeartBody(1))));
    // Stop() is called only after the heartbeat was read, so that a 30 s echo timer is really
    // pending by then.
    ASSERT_TRUE(h.Wait([](const SimCounters& s) { return s.Received(kind::HEART) == 1; }));

    const auto t0 = Clock::now();
    h.sim.Stop();
    EXPECT_LT(SecondsSince(t0), 5.0);
    EXPECT_FALSE(h.sim.Running());
    // A stopped simulator has no port. The harness still holds the old one, which is used below to
    // show that nothing listens there any more.
    EXPECT_EQ(h.sim.Port(), 0);
    EXPECT_TRUE(c.WaitClosed());
    h.sim.Stop();  // idempotent

    RawClient refused;
    EXPECT_FALSE(refused.Connect(h.port));

    h.sim.Send(1, kind::MSG);  // after Stop: ignored
    const auto again = h.sim.Start();
    EXPECT_TRUE(h.sim.Running());
    RawClient c2;
    auto ack2 = Handshake(c2, h.sim.Port());
    ASSERT_TRUE(ack2);
    EXPECT_EQ(ack2->flag, kind::ACK);
    EXPECT_EQ(ack2->netId, 2);  // the counter is the simulator's, across restarts
    // The counters carry on over a restart too: one connection before it and one after.
    EXPECT_EQ(h.sim.Counters().connectionsAccepted, 2u);
}

TEST(GatewaySimLifecycle, CallbacksMayPostWhileTheSimulatorStops) {
    GatewaySim sim;
    // Atomic because the log callback adds to it while the test's own thread reads it.
    std::atomic<int> lines{0};
    sim.SetLog([&](std::string_view) {
        ++lines;
        // The simulator is called from inside its own callback. If it held a lock that these calls
        // need, or waited for them to finish, this would hang.
        sim.SendToAll(kind::MSG);  // also while Stop() closes the connections
        sim.Disconnect(99);
    });
    sim.Start();
    RawClient a, b;
    ASSERT_TRUE(Handshake(a, sim.Port()));
    ASSERT_TRUE(Handshake(b, sim.Port()));
    const auto t0 = Clock::now();
    sim.Stop();
    // A deadlock would hang here, and a slow shutdown fails the limit.
    EXPECT_LT(SecondsSince(t0), 5.0);
    EXPECT_GT(lines.load(), 0);
}

TEST(GatewaySimLifecycle, StartFailuresAreReported) {
    GatewaySim taken;
    taken.Start();
    SimOptions same;
    // The port belongs to the simulator started above, so the second bind must fail.
    same.port = taken.Port();
    struct Case {
        const char* name;
        SimOptions options;
    };
    SimOptions badHost;
    badHost.host = "not an address";
    SimOptions badDelay;
    badDelay.afterSeconds = -1;
    SimOptions nanDelay;
    nanDelay.splitDelaySeconds = std::nan("");
    for (const auto& tc : {Case{"port in use", same}, Case{"unresolvable host", badHost},
                           Case{"negative delay", badDelay}, Case{"NaN delay", nanDelay}}) {
        SCOPED_TRACE(tc.name);
        // Bad options do not make the constructor throw. The error comes from Start(), and the
        // simulator must not count as running afterwards.
        GatewaySim sim(tc.options);
        EXPECT_THROW(sim.Start(), std::runtime_error);
        EXPECT_FALSE(sim.Running());
    }
    // The two calls report bad options differently. SetOptions() throws invalid_argument, which is
    // a logic_error and so is not caught by a handler for the runtime_error that Start() throws.
    EXPECT_THROW(taken.SetOptions(badDelay), std::invalid_argument);
}

TEST(GatewaySimLifecycle, ListensOnIpv6Loopback) {
    SimOptions o;
    o.host = "::1";
    GatewaySim sim(o);
    std::string ep;
    // Some machines have no IPv6 loopback. A failure to start is therefore reported as a skipped
    // test and not as an error.
    try {
        ep = sim.Start();
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    // The address is put in brackets so that the colon before the port can be told from those
    // inside it.
    EXPECT_THAT(ep, ::testing::StartsWith("[::1]:"));
    RawClient c;
    ASSERT_TRUE(c.Connect(sim.Port(), true));
    ASSERT_TRUE(c.Send(Frame(kind::SYN, 0, kServer)));
    auto ack = c.ReadFrame();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->flag, kind::ACK);
}

}  // namespace
