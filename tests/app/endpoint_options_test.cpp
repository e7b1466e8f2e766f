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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto e = app::ParseEndpointOverride(c.text);
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.port, c.port);
    }
}

TEST(EndpointOverride, RejectsBadValuesWithAMessageNamingThem) {
    const char* bad[] = {"ASIA=1.2.3.4:5", "SEA", "SEA=:5000", "SEA=host", "SEA=host:0", "SEA=host:65536",
                         "SEA=host:-1", "SEA=host:12ab", "SEA=::1:5000", "SEA=[::1]5000", "SEA=a b:1", "SEA=a/b:1"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        try {
            app::ParseEndpointOverride(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(std::string(text).substr(0, 3)), std::string::npos) << e.what();
        }
    }
}

TEST(EndpointOverride, ListAppliesInOrderLaterWins) {
    auto list = app::ParseEndpointList("SEA=a:1,EU=b:2,SEA=c:3");
    ASSERT_EQ(list.size(), 3u);
    auto options = app::ApplyEndpointOverrides(Base::Debuger::connectOptions(), list);
    EXPECT_EQ(options[0].ip, "c");
    EXPECT_EQ(options[0].port, 3);
    EXPECT_EQ(options[0].serverId, 40372);
    EXPECT_EQ(options[2].ip, "b");
    EXPECT_EQ(options[1].name, "SEA-IP");
}
