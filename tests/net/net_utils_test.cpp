// Address-family preference and the reachability wait.
#include <gtest/gtest.h>

#include "Assets/script/Net/NetHelper.h"
#include "Assets/script/Net/NetUtils.h"
#include "tests/net/net_test_util.hpp"

using namespace std::chrono_literals;
using Base::Net::AddressFamily;
using Base::Net::NetUtils;
using nettest::Level;

// Pins that the family comes from the word after "&&", not from the address: "::1" stays
// InterNetwork, and only "&&ipv6" switches the family and is cut from the text. "gw&&ipv4" and
// "gw&&" come back whole.
TEST(NetUtils, PrefersIPv4UnlessTheHelperNamesIPv6) {
    struct Case {
        std::string host;
        AddressFamily family;
        std::string text;
    };
    const std::vector<Case> cases{
        {"gateway.example", AddressFamily::InterNetwork, "gateway.example"},
        {"127.0.0.1", AddressFamily::InterNetwork, "127.0.0.1"},
        {"::1", AddressFamily::InterNetwork, "::1"},
        {"", AddressFamily::InterNetwork, ""},
        // The helper appends "&&ipv4": the split gives the name, "ipv6" and "ipv4".
        {"gw&&ipv6", AddressFamily::InterNetworkV6, "gw"},
        {"gw&&ipv4", AddressFamily::InterNetwork, "gw&&ipv4"},
        {"gw&&", AddressFamily::InterNetwork, "gw&&"},
    };
    for (const auto& c : cases) {
        const auto [family, text] = NetUtils::GetIPv6Address(c.host, 50000);
        EXPECT_EQ(family, c.family) << c.host;
        EXPECT_EQ(text, c.text) << c.host;
    }
    EXPECT_EQ(NetHelper::GetIPv6("gw", "1"), "gw&&ipv4");
    EXPECT_EQ(NetHelper::GetIPv6("gw", "1"), NetHelper::GetIPv6("gw", "65535")) << "the port is not used";
    // The task is expected to be finished without a pump; the ASSERT keeps Result() from being
    // read on an open one.
    auto exit = NetUtils::IsAppExit();
    ASSERT_TRUE(exit.IsCompleted());
    EXPECT_FALSE(exit.Result());
}

class Reachability : public nettest::NetFixture {};

// Each case expects exactly one line, so the wait must end in its first pass. The cancelled case
// still expects its Offline line: a pass reports the state even when the token was cancelled
// before the call.
TEST_F(Reachability, WaitEndsOnAReachableNetworkOrACancelledToken) {
    struct Case {
        const char* name;
        eng::network::Reachability state;
        bool cancelled;
        const char* line;
    };
    for (const Case c : {Case{"local network", eng::network::Reachability::LocalNetwork, false, "network reachability:LocalNetwork"},
                         Case{"carrier data", eng::network::Reachability::CarrierData, false, "network reachability:CarrierData"},
                         Case{"cancelled while offline", eng::network::Reachability::Offline, true, "network reachability:Offline"}}) {
        SCOPED_TRACE(c.name);
        // The lines of the previous case would otherwise break the count of one below.
        ClearLines();
        eng::network::ForceReachability(c.state);
        eng::CancellationTokenSource cts;
        if (c.cancelled) cts.Cancel();
        auto t = NetUtils::WaitNetReachabe(cts.Token());
        ASSERT_TRUE(gc::test::PumpUntil([&] { return t.IsCompleted(); }, 2s));
        EXPECT_FALSE(t.IsFaulted());
        ASSERT_EQ(Lines().size(), 1u);
        EXPECT_EQ(Lines()[0].text, c.line);
        EXPECT_EQ(Lines()[0].level, Level::Log);
    }
}

// With a default token and no network, only the limit on passes can end the wait. It then
// completes without a fault, so a caller can't take completion to mean that the network is
// reachable.
TEST_F(Reachability, OfflineThroughoutGivesFiftyPasses) {
    eng::network::ForceReachability(eng::network::Reachability::Offline);
    const auto t0 = nettest::Clock::now();
    auto t = NetUtils::WaitNetReachabe({});
    ASSERT_TRUE(gc::test::PumpUntil([&] { return t.IsCompleted(); }, 20s));
    EXPECT_GE(nettest::Clock::now() - t0, 4900ms) << "49 waits of 100 ms between 50 passes";
    EXPECT_EQ(Count("network reachability:Offline", Level::Log), 50);
    EXPECT_FALSE(t.IsFaulted());
}

TEST_F(Reachability, CancelDuringTheWaitEndsQuietly) {
    eng::network::ForceReachability(eng::network::Reachability::Offline);
    eng::CancellationTokenSource cts;
    auto t = NetUtils::WaitNetReachabe(cts.Token());
    // Seeing the first line proves that a pass has run, so the cancel lands in a running wait and
    // not before it.
    ASSERT_TRUE(WaitForLine("network reachability:Offline", 1s));
    cts.Cancel();
    // The 1 s bound is far below the 4.9 s an uncancelled wait takes, so passing it shows that the
    // cancel ended the wait.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return t.IsCompleted(); }, 1s));
    EXPECT_FALSE(t.IsFaulted());
    // Two lines are allowed because another pass may log between the first line being seen and the
    // cancel.
    EXPECT_LE(Count("network reachability"), 2);
}
