#include <gtest/gtest.h>

#include "App/endpoint_options.hpp"

TEST(EndpointOverride, ParsesGoodValues) {
    struct Case {
        const char* text;
        const char* name;
        const char* host;
        int port;
    } cases[] = {
        {"SEA=127.0.0.1:5000", "SEA", "127.0.0.1", 5000},
        {"SEA-IP=gw.example.com:1", "SEA-IP", "gw.example.com", 1},
        {"EU=[::1]:65535", "EU", "::1", 65535},
        {"EU=[fe80::1%eth0]:7", "EU", "fe80::1%eth0", 7},
        {"SEA=gw_1.internal.:50000", "SEA", "gw_1.internal.", 50000},
        {"SEA=localhost:50000", "SEA", "localhost", 50000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto e = app::ParseEndpointOverride(c.text);
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.port, c.port);
    }
}

// The longest names a DNS name allows: 253 characters, parts of 63.
TEST(EndpointOverride, AcceptsTheLongestHostName) {
    // Blocks of 64 characters, a 63-letter label and its dot, are added until the size is 256; the
    // cut to 253 leaves three full labels and a last one of 61.
    std::string name;
    while (name.size() < 240) name += std::string(63, 'a') + ".";
    name.resize(253);
    name.back() = 'z';
    EXPECT_EQ(app::ParseEndpointOverride("SEA=" + name + ":1").host, name);
    EXPECT_EQ(app::ParseEndpointOverride("SEA=" + name + ".:1").host, name + ".");
}

TEST(EndpointOverride, RejectsBadValuesWithAMessageNamingThem) {
    std::string longest;
    while (longest.size() < 240) longest += std::string(63, 'a') + ".";
    longest.resize(253);
    longest.back() = 'z';
    // The host made of longest plus z has 254 characters but a last label of 62, so only its total
    // length breaks a limit; the 64-letter label is the opposite case.
    const std::string bad[] = {"ASIA=1.2.3.4:5", "SEA", "SEA=:5000", "SEA=host", "SEA=host:0", "SEA=host:65536",
                               "SEA=host:-1", "SEA=host:12ab", "SEA=::1:5000", "SEA=[::1]5000", "SEA=a b:1", "SEA=a/b:1",
                               "SEA=a=b:5000", "SEA=a@b:1", "SEA=h\xc3\xa9:1", "SEA=a..b:1", "SEA=.a:1",
                               "SEA=" + std::string(64, 'a') + ".com:1", "SEA=" + longest + "z:1",
                               "SEA=" + std::string(100000, 'h') + ":1", "SEA=[zz]:1", "SEA=[::1%]:1",
                               "SEA=[::1%a b]:1"};
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        try {
            app::ParseEndpointOverride(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(text.substr(0, 3)), std::string::npos) << e.what();
            EXPECT_LT(std::string(e.what()).size(), 300u) << "a long value is shown shortened";
        }
    }
}

TEST(EndpointOverride, ListWithAnEmptyEntryIsRejected) {
    for (const char* text : {",,,", ",", "SEA=a:1,", ",SEA=a:1", "SEA=a:1,,EU=b:2"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(app::ParseEndpointList(text), std::invalid_argument);
    }
}

TEST(EndpointOverride, ListAppliesInOrderLaterWins) {
    auto list = app::ParseEndpointList("SEA=a:1,EU=b:2,SEA=c:3");
    ASSERT_EQ(list.size(), 3u);
    auto options = app::ApplyEndpointOverrides(Base::Debuger::BuiltInConnectOptions(), list);
    EXPECT_EQ(options[0].ip, "c");
    EXPECT_EQ(options[0].port, 3);
    EXPECT_EQ(options[0].serverId, 40372);
    EXPECT_EQ(options[2].ip, "b");
    EXPECT_EQ(options[1].name, "SEA-IP");
}
