// The client facade: one channel at a time, replaced on every request; its state queries and the
// forced heartbeat, against the simulator over loopback.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Assets/script/Net/GameClient.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/runtime/executor.hpp"
#include "Engine/runtime/async.hpp"
#include "Tools/gateway-sim/gateway_sim.hpp"
#include "tests/net/net_test_util.hpp"

using namespace std::chrono_literals;
using Base::Net::GameClient;
using nettest::Level;

namespace {

// The id each Connect in these tests carries; StateFollowsTheChannel reads it back from the
// simulator's last SYN, which shows that the argument reaches the wire.
constexpr int32_t kServerId = 30383;

// The default refusal ends a request after one accepted connection, which
// RetryCountArgumentHasNoEffect relies on. A test that needs a request still busy retrying passes
// NO_GATE_CONNECT instead.
gcsim::SimOptions options(gcsim::Scenario s, uint8_t refuseWith = gcsim::kind::NO_INNER_SERVER) {
    gcsim::SimOptions o;
    o.scenario = s;
    o.refuseWith = refuseWith;
    return o;
}

// Starts the simulator in the constructor, so Port() can go straight into Connect. The member
// stays public for the calls the wrappers leave out: SetOptions, Disconnect and WaitFor.
struct Sim {
    explicit Sim(gcsim::SimOptions o = {}) : sim(o) { sim.Start(); }
    uint16_t Port() const { return sim.Port(); }
    gcsim::SimCounters Counters() const { return sim.Counters(); }
    gcsim::GatewaySim sim;
};

class Client : public nettest::NetFixture {
protected:
    // Waits by pumping, because work the client queues for the main thread runs only while this
    // thread pumps. False means the time ran out, so tests assert it before they read Result().
    static bool Done(const eng::Task<bool>& t, std::chrono::milliseconds timeout = 20s) {
        return gc::test::PumpUntil([&] { return t.IsCompleted(); }, timeout);
    }
};

}  // namespace

TEST_F(Client, StateFollowsTheChannel) {
    GameClient client;
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.IsConnecting());

    Sim silent(options(gcsim::Scenario::Silent));
    auto attempt = client.Connect("127.0.0.1", silent.Port(), kServerId);
    // The unanswered SYN holds the request in its connecting state; waiting for the simulator to
    // count it shows the attempt is really under way before the state is read.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return silent.Counters().Received(gcsim::kind::SYN) == 1; }, 5s));
    EXPECT_TRUE(client.IsConnected()) << "a connecting channel is open";
    EXPECT_TRUE(client.IsConnecting());
    client.Close();
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.IsConnecting());
    // Closing in mid-connect has to complete the waiting task with false; otherwise its awaiter
    // would hang.
    ASSERT_TRUE(Done(attempt));
    EXPECT_FALSE(attempt.Result());

    Sim good;
    auto ok = client.Connect("127.0.0.1", good.Port(), kServerId);
    ASSERT_TRUE(Done(ok));
    EXPECT_TRUE(ok.Result());
    EXPECT_TRUE(client.IsConnected());
    EXPECT_FALSE(client.IsConnecting());
    EXPECT_EQ(good.sim.Counters().LastSyn()->synServerId, kServerId);

    Sim refusing(options(gcsim::Scenario::Refuse));
    // The good channel is still connected here, so this one request covers two rules: it closes
    // the channel it replaces, and its own failure leaves the client with none.
    auto refused = client.Connect("127.0.0.1", refusing.Port(), kServerId);
    ASSERT_TRUE(Done(refused));
    EXPECT_FALSE(refused.Result());
    EXPECT_FALSE(client.IsConnected()) << "a request that ended false forgets its channel";
    EXPECT_FALSE(client.IsConnecting());
    // The close travels over the socket and is counted on the simulator's side some time later, so
    // it is awaited rather than read once.
    ASSERT_TRUE(good.sim.WaitFor([](const gcsim::SimCounters& k) { return k.connectionsClosed == 1; }, 5s))
        << "the new request closed the connected channel";
    client.Close();
}

TEST_F(Client, NewerRequestReplacesARetryingOne) {
    GameClient client;
    Sim retrying(options(gcsim::Scenario::Refuse, gcsim::kind::NO_GATE_CONNECT));
    auto a = client.Connect("127.0.0.1", retrying.Port(), kServerId);
    // Ties the replacement to a known moment: A has had its first refusal but has not ended, so B
    // arrives while A would still try again.
    ASSERT_TRUE(WaitForLine("connect server failed...:0 tryNum=4", 5s));
    Sim good;
    auto b = client.Connect("127.0.0.1", good.Port(), kServerId);
    ASSERT_TRUE(Done(a));
    EXPECT_FALSE(a.Result()) << "closed by the newer request";
    ASSERT_TRUE(Done(b));
    EXPECT_TRUE(b.Result());
    // A request that ends false normally clears the current channel. A ends after B has taken that
    // place, so its clean-up must leave a channel that is not its own alone.
    EXPECT_TRUE(client.IsConnected()) << "A's false left B's channel in place";
    // Leaves time for a leftover retry of A to reach its simulator, where it would raise the
    // accepted count to 2.
    gc::test::PumpFor(1500ms);
    EXPECT_EQ(retrying.Counters().connectionsAccepted, 1u) << "A made no further attempt";
    client.Close();
}

TEST_F(Client, RetryCountArgumentHasNoEffect) {
    for (int reconnectCount : {0, 2, 10}) {
        SCOPED_TRACE(reconnectCount);
        // Count looks at every captured line, so without this the second pass would find two
        // matches instead of one.
        ClearLines();
        GameClient client;
        Sim refusing(options(gcsim::Scenario::Refuse));
        auto t = client.Connect("127.0.0.1", refusing.Port(), kServerId, reconnectCount);
        ASSERT_TRUE(Done(t));
        EXPECT_FALSE(t.Result());
        EXPECT_EQ(Count("connect server failed...:0 tryNum=4", Level::Err), 1);
        EXPECT_EQ(refusing.Counters().connectionsAccepted, 1u);
    }
}

TEST_F(Client, ChannelThatGaveUpAReconnectStaysCurrent) {
    GameClient client;
    Sim sim;
    auto t = client.Connect("127.0.0.1", sim.Port(), kServerId);
    ASSERT_TRUE(Done(t));
    ASSERT_TRUE(t.Result());
    // Must come before the disconnect: the running simulator then refuses the automatic reconnect,
    // which could otherwise succeed.
    sim.sim.SetOptions(options(gcsim::Scenario::Refuse));
    sim.sim.Disconnect(sim.Counters().connections.back().id);
    ASSERT_TRUE(WaitForLine("connect server failed...:0 tryNum=4", 10s));
    gc::test::PumpFor(200ms);
    // The request itself had already ended true, so a reconnect that fails later does not make the
    // client forget its channel, unlike a refused first connect.
    EXPECT_TRUE(client.IsConnected());
    EXPECT_FALSE(client.IsConnecting());
    client.Close();
}

// Walks one client through four states. In the first three CheckNetAsync returns a task that is
// complete without pumping; only the connected channel sends a HEART.
TEST_F(Client, ForcedHeartbeatOnlyThroughAConnectedChannel) {
    GameClient client;
    auto none = client.CheckNetAsync();
    EXPECT_TRUE(none.IsCompleted()) << "no channel";

    Sim silent(options(gcsim::Scenario::Silent));
    auto pending = client.Connect("127.0.0.1", silent.Port(), kServerId);
    ASSERT_TRUE(gc::test::PumpUntil([&] { return silent.Counters().Received(gcsim::kind::SYN) == 1; }, 5s));
    auto whileConnecting = client.CheckNetAsync();
    EXPECT_TRUE(whileConnecting.IsCompleted()) << "a connecting channel";

    Sim closing(options(gcsim::Scenario::SendClose));
    // Replaces the silent channel too, which ends `pending`; that task is collected at the end of
    // the test.
    auto closed = client.Connect("127.0.0.1", closing.Port(), kServerId);
    ASSERT_TRUE(Done(closed));
    ASSERT_TRUE(gc::test::PumpUntil([&] { return !client.IsConnected(); }, 5s)) << "the server closed the channel";
    auto afterServerClose = client.CheckNetAsync();
    EXPECT_TRUE(afterServerClose.IsCompleted()) << "a closed channel";
    EXPECT_EQ(closing.Counters().Received(gcsim::kind::HEART), 0u);

    Sim good;
    auto ok = client.Connect("127.0.0.1", good.Port(), kServerId);
    ASSERT_TRUE(Done(ok));
    ASSERT_TRUE(ok.Result());
    ClearLines();
    auto forced = client.CheckNetAsync();
    ASSERT_TRUE(WaitForLine("heartbeat total cost ", 5s, Level::Log));
    EXPECT_EQ(good.Counters().Received(gcsim::kind::HEART), 1u);
    // The total is logged when the echo arrives, but the task can last until its sender's 2 s echo
    // wait is over, hence the longer limit.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return forced.IsCompleted(); }, 5s));
    client.Update();
    client.Close();
    ASSERT_TRUE(Done(pending));
}

// The instance is shared by the whole process, so the test closes it again; a channel left open
// would break the IsConnected check at the start of a repeated run.
TEST_F(Client, SingletonIsTheProcessClient) {
    GameClient& client = GameClient::Singleton;
    EXPECT_EQ(&client, &GameClient::Singleton);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(GameClient::OnReviceMessage, 103);
    Sim good;
    auto t = client.Connect("127.0.0.1", good.Port(), kServerId);
    ASSERT_TRUE(Done(t));
    EXPECT_TRUE(t.Result());
    client.Close();
    EXPECT_FALSE(client.IsConnected());
}

// The game's own messages: what it sends with Output comes back (the simulator echoes MSG) to the
// listener, on the main thread, in the order sent; a listener that was removed hears nothing more.
TEST_F(Client, MessagesReachTheListenerOnTheMainThreadInArrivalOrder) {
    GameClient client;
    std::vector<std::string> heard;
    bool offMain = false;
    client.SetMessageListener([&](std::span<const uint8_t> body) {
        if (!TaskExt::IsMainThread()) offMain = true;
        heard.emplace_back(body.begin(), body.end());
    });
    Sim good;
    auto ok = client.Connect("127.0.0.1", good.Port(), kServerId);
    ASSERT_TRUE(Done(ok));
    ASSERT_TRUE(ok.Result());
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) {
        // Filler of 0 to 600 bytes makes neighbouring frames differ in size: message 6 has 609
        // bytes and message 7 only 9. A mistake in splitting the stream would show as a wrong or
        // missing string.
        sent.push_back("message " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 100, 'x'));
        client.Output(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sent.back().data()), sent.back().size()));
    }
    // Uses >= so that a duplicated message also ends the wait and is then reported by the
    // comparison below.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return heard.size() >= sent.size(); }, 10s)) << heard.size();
    EXPECT_EQ(heard, sent);
    EXPECT_FALSE(offMain);

    client.SetMessageListener({});
    const std::string last = "after the listener was removed";
    client.Output(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(last.data()), last.size()));
    // The 200 earlier messages plus this one. The count proves it reached the simulator, so
    // silence afterwards is due to the removed listener and not to a message that never left.
    ASSERT_TRUE(good.sim.WaitFor([&](const gcsim::SimCounters& k) { return k.Received(gcsim::kind::MSG) == 201; }, 5s));
    gc::test::PumpFor(200ms);
    EXPECT_EQ(heard.size(), sent.size());
    client.Close();
}

// Without a listener a body is neither copied nor queued for the main thread.
TEST_F(Client, WithoutAListenerABodyQueuesNothing) {
    auto channel = std::make_shared<KcpChannel>(kServerId);
    const uint8_t body[] = {1, 2, 3};
    // Compared as a difference, since the process-wide queue may already hold other work.
    const auto before = eng::MainQueue().Pending();
    channel->HandleRecv(body);
    EXPECT_EQ(eng::MainQueue().Pending(), before);
    int calls = 0;
    // Adds 1 only when the body arrives whole, so the final count checks content as well as
    // delivery.
    channel->SetMessageListener([&](std::span<const uint8_t> b) { calls += b.size() == 3 && b[2] == 3; });
    channel->HandleRecv(body);
    // HandleRecv queues the call and does not run the listener itself; the pump below does that.
    EXPECT_EQ(eng::MainQueue().Pending(), before + 1);
    gc::test::PumpFor(20ms);
    EXPECT_EQ(calls, 1);
}
