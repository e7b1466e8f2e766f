// The pure routines of the ping probes: output parsing, summaries, the host check, the reply
// wait in seconds and address resolution of literals.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "Assets/script/Debuger.h"
#include "tests/ping/ping_outputs.hpp"

namespace {

using Base::Debuger;
namespace po = gc::test::ping_outputs;

TEST(PingParseTest, RealProgramOutputs) {
    struct Case {
        const po::Output& output;
        int64_t roundtrip;
        const char* summary;
    };
    const Case cases[] = {
        {po::kIputilsV4, 1, "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data."},
        {po::kIputilsV6, 1, "PING ::1(::1) 56 data bytes"},
        {po::kIputilsThree, 1, "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data."},
        {po::kIputilsUnknownHost, -1, "ping: no.such.host.invalid: Name or service not "},
        {po::kIputilsUnreachable, -1, "ping: connect: Network is unreachable"},
        {po::kBusyboxV4, 1, "PING 127.0.0.1 (127.0.0.1): 56 data bytes"},
        {po::kBusyboxV6, 1, "PING ::1 (::1): 56 data bytes"},
        {po::kBusyboxUnknownHost, -1, "ping: bad address 'no.such.host.invalid'"},
        {po::kBusyboxUnreachable, -1, "PING 127.0.0.1 (127.0.0.1): 56 data bytes"},
        {po::kToyboxV4, 0, "Ping 127.0.0.1 (127.0.0.1): 56(84) bytes."},
        {po::kToyboxV6, 0, "Ping ::1 (::1): 56(84) bytes."},
        {po::kToyboxNoSocket, -1, "ping: socket SOCK_DGRAM 1: Permission denied"},
        {po::kToyboxUnknownHost, -1, "ping: no.such.host.invalid: Name or service not "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output.name);
        EXPECT_EQ(Debuger::parsePingRoundtripMs(c.output.text), c.roundtrip);
        EXPECT_EQ(Debuger::getPingOutputSummary(c.output.text), c.summary);
    }
}

TEST(PingParseTest, SummaryLinesOfRealOutputsGiveTheAverage) {
    struct Case {
        const po::Output& output;
        int64_t average;
    };
    const Case cases[] = {
        {po::kIputilsV4, 1},       {po::kIputilsThree, 1},       {po::kBusyboxV6, 1},
        {po::kToyboxV4, 0},        {po::kIputilsUnknownHost, -1}, {po::kBusyboxUnreachable, -1},
        {po::kToyboxNoSocket, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(Debuger::parsePingSummaryRoundtripMs(c.output.text), c.average) << c.output.name;
}

TEST(PingParseTest, MicrosecondsOfRealProgramOutputs) {
    struct Case {
        const po::Output& output;
        int64_t us;
        int64_t summaryUs;
    };
    const Case cases[] = {
        {po::kIputilsV4, 34, 34},         {po::kIputilsV6, 36, 36},
        {po::kIputilsThree, 30, 37},      // the first reply; the summary's average
        {po::kIputilsUnknownHost, -1, -1}, {po::kIputilsUnreachable, -1, -1},
        {po::kBusyboxV4, 55, 55},         {po::kBusyboxV6, 46, 46},
        {po::kBusyboxThree, 28, 39},      {po::kBusyboxUnknownHost, -1, -1},
        {po::kBusyboxUnreachable, -1, -1},
        // toybox prints whole milliseconds: its figure to the microsecond is just that.
        {po::kToyboxV4, 0, 0},            {po::kToyboxV6, 0, 0},
        {po::kToyboxNoSocket, -1, -1},    {po::kToyboxUnknownHost, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output.name);
        EXPECT_EQ(Debuger::parsePingRoundtripUs(c.output.text), c.us);
        EXPECT_EQ(Debuger::parsePingSummaryRoundtripUs(c.output.text), c.summaryUs);
    }
}

TEST(PingParseTest, MicrosecondsBesideTheWholeMillisecondsOfEachReplyForm) {
    struct Case {
        const char* output;
        int64_t ms;
        int64_t us;
    };
    // The reply lines each program prints as the round trip grows: iputils keeps three
    // significant digits, busybox three decimals, toybox whole milliseconds.
    const Case cases[] = {
        {"64 bytes from 10.0.0.1: icmp_seq=1 ttl=63 time=0.412 ms", 1, 412},
        {"64 bytes from 10.0.0.1: icmp_seq=1 ttl=63 time=1.27 ms", 2, 1270},
        {"64 bytes from 10.0.0.1: icmp_seq=1 ttl=57 time=48.1 ms", 49, 48100},
        {"64 bytes from 10.0.0.1: icmp_seq=1 ttl=52 time=123 ms", 123, 123000},
        {"64 bytes from 10.0.0.1: seq=0 ttl=63 time=1.270 ms", 2, 1270},
        {"64 bytes from 10.0.0.1: seq=0 ttl=57 time=48.123 ms", 49, 48123},
        {"64 bytes from 10.0.0.1: icmp_seq=1 ttl=57 time=48 ms", 48, 48000},
        // A bound is no time to the microsecond, not even with a summary behind it.
        {"Reply from 10.0.0.1: bytes=32 time<1ms TTL=128", 1, -1},
        {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time<1 ms\nround-trip min/avg/max = 0.5/0.7/0.9 ms", 1, -1},
        // Finer than a microsecond: rounded to the nearest.
        {"time=0.0004 ms", 1, 0},
        {"time=0.0016 ms", 1, 2},
        // No reply line: the summary's average, as for the whole milliseconds.
        {"--- 10.0.0.1 ping statistics ---\nrtt min/avg/max/mdev = 1.104/2.250/3.391/0.933 ms", 3, 2250},
        {"timeout waiting\nrtt min/avg/max/mdev = 1.0/2.2/3.0/0.1 ms", 3, 2200},
        {"", -1, -1},
        {"time: n/a", -1, -1},
        {"time=1.2.3 ms", -1, -1},
        // Beyond the result type: no time rather than an overflow.
        {"time=9999999999999999999 ms", -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(Debuger::parsePingRoundtripMs(c.output), c.ms);
        EXPECT_EQ(Debuger::parsePingRoundtripUs(c.output), c.us);
    }
}

TEST(PingParseTest, RoundtripFromReplyLineElseSummary) {
    struct Case {
        const char* output;
        int64_t ms;
    };
    const Case cases[] = {
        {"", -1},
        {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=12.3 ms", 13},
        {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time<1 ms", 1},
        {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=12 ms", 12},
        {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 TIME=7 ms", 7},
        // Only the first "time" is read.
        {"reply time=5 ms\nreply time=90 ms", 5},
        // No reply line: the summary's second value, rounded up.
        {"--- 127.0.0.1 ping statistics ---\nround-trip min/avg/max = 10.1/20.5/30.0 ms\n", 21},
        // A "time" without a number falls back to the summary.
        {"timeout waiting\nrtt min/avg/max/mdev = 1.0/2.2/3.0/0.1 ms", 3},
        {"time: n/a", -1},
        // iputils' statistics line carries "time 406ms": without a reply line that is the first "time".
        {"3 packets transmitted, 0 received, 100% packet loss, time 406ms\n", 406},
    };
    for (const auto& c : cases) EXPECT_EQ(Debuger::parsePingRoundtripMs(c.output), c.ms) << c.output;
}

TEST(PingParseTest, SummaryLineForms) {
    struct Case {
        const char* output;
        int64_t ms;
    };
    const Case cases[] = {
        {"", -1},
        {"no summary here", -1},
        {"rtt min/avg/max/mdev = 0.030/0.037/0.043/0.005 ms", 1},
        {"round-trip min/avg/max = 10.1/20.5/30.0 ms", 21},
        {"MIN/AVG/MAX = 1/2/3", 2},
        {"Round-Trip = 15 ms", 15},                                      // no "/" after "=": the value after "="
        {"round-trip min/avg/max\nrtt min/avg/max/mdev = 1/2/3/4 ms", 2}, // a matching line without "=" is skipped
        {"x\rround-trip min/avg/max = 4/5/6 ms", 5},                      // "\r" breaks lines too
        {"round-trip min/avg/max = a/b/c", -1},                          // the first match decides
        {"rtt min/avg/max/mdev = 1/2/3/4 ms\nround-trip min/avg/max = 7/8/9 ms", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(Debuger::parsePingSummaryRoundtripMs(c.output), c.ms) << c.output;
}

TEST(PingParseTest, NumberAt) {
    struct Case {
        const char* text;
        int index;
        int64_t ms;
    };
    const Case cases[] = {
        {"time=12.3 ms", 4, 13},  {"time<1 ms", 4, 1},        {"time=12 ms", 4, 12},
        {"  == \t7", 0, 7},        {" <0.1", 0, 1},            {"5ms", 0, 5},
        {"0", 0, 0},              {"0.000", 0, 0},            {"12.", 0, 12},
        {".5", 0, 1},             {"12.0001", 0, 13},         {"", 0, -1},
        {"abc", 3, -1},           {"abc", 99, -1},            {"7", -1, -1},
        {"   ", 0, -1},           {"=.", 0, -1},              {"1.2.3", 0, -1},
        {"=abc", 0, -1},          {"-5", 0, -1},              {"1e3", 0, 1},
        // Beyond the result type: no time rather than an overflow.
        {"99999999999999999999999", 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Debuger::parsePingNumberAt(c.text, c.index), c.ms) << "[" << c.text << "] at " << c.index;
}

TEST(PingParseTest, OutputSummary) {
    const std::string sixty(60, 'a');
    struct Case {
        std::string output;
        std::string summary;
    };
    const Case cases[] = {
        {"", "no output"},
        {"\n", "empty output"},
        {" \r\n\t \n", "empty output"},
        {"\n\n  hello  \nworld", "hello"},
        {"\r\rfirst\rsecond", "first"},
        {sixty, std::string(48, 'a')},
        {"  " + sixty + "  ", std::string(48, 'a')},
        {std::string(48, 'b'), std::string(48, 'b')},
        // 48 characters, not 48 bytes: a two-byte letter is never cut in two.
        {std::string(47, 'c') + "\xC3\xA9" + "dd", std::string(47, 'c') + "\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(Debuger::getPingOutputSummary(c.output), c.summary) << c.output;
}

TEST(PingParseTest, SafeHost) {
    const char* accepted[] = {"127.0.0.1", "::1", "fe80::1", "gateway-1.example.com", "a", "A.B", "host-"};
    for (const char* host : accepted) EXPECT_EQ(Debuger::getSafePingHost(host), std::optional<std::string>(host)) << host;

    const std::string rejected[] = {
        "",        "a b",       "a/b",      "a@b",     "h\xC3\xA9.com", "a;b",          "a\tb", "a\nb",
        "a%eth0",  "[::1]",     "$(id)",    "a,b",     "a_b",           std::string("a\0b", 3),
        // A leading "-" would be read by the ping program as an option.
        "-c",      "--help",    "-",
    };
    for (const auto& host : rejected) EXPECT_EQ(Debuger::getSafePingHost(host), std::nullopt) << host;
}

TEST(PingParseTest, ReplyWaitInWholeSeconds) {
    struct Case {
        int32_t timeoutMs;
        int32_t seconds;
    };
    const Case cases[] = {{2500, 3}, {1000, 1}, {1001, 2}, {1, 1}, {0, 1}, {-1, 1}, {-5000, 1},
                          {INT32_MIN, 1}, {INT32_MAX, 2147484}};
    for (const auto& c : cases) EXPECT_EQ(Debuger::pingCommandSeconds(c.timeoutMs), c.seconds) << c.timeoutMs;
}

TEST(PingParseTest, ResolvesLiteralsToCanonicalText) {
    struct Case {
        std::string host;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"::FFFF:127.0.0.1", "::ffff:127.0.0.1"},
        {"localhost", "127.0.0.1"},  // the first IPv4 address of the answer
        {"", std::nullopt},
        {std::string("127.0.0.1\0.evil", 15), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Debuger::resolvePingAddress(c.host), c.address) << c.host;
}

}  // namespace
