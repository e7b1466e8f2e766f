// Draw-time redaction of host names, addresses and ports: the cases as a table, and the console's
// engine (with its pre-checks) against the four patterns run literally by std::regex.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "Assets/script/Debuger.h"

namespace {

using Base::Debuger;

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table{
        // Ports: the word port in any case, blanks, ':' or '=', up to five digits.
        {"port colon", "close reason: remote closed, port:50000", "close reason: remote closed, port [hidden]"},
        {"port upper case", "PORT: 8080 open", "port [hidden] open"},
        {"port mixed case equals", "Port = 443", "port [hidden]"},
        {"port no separator", "port8080", "port [hidden]"},
        {"port tabs", "port\t:\t22.", "port [hidden]."},
        {"port six digits", "port 123456", "port 123456"},
        {"port inside a word", "report 5, sport:80", "report 5, sport:80"},
        // Host names: optional scheme, labels and dots, one of the twelve endings, optional port.
        {"host with scheme and port", "connect https://sea-gateway.example.com:50000/path", "connect [host]/path"},
        {"host upper case", "SEA-GATEWAY.EXAMPLE.COM up", "[host] up"},
        {"host scheme with plus", "git+ssh://build.dev", "[host]"},
        {"host two letter ending", "a.io and b.cn", "[host] and [host]"},
        {"host unknown ending", "sea-gateway.example.local", "sea-gateway.example.local"},
        {"host ending then more labels", "example.com.local", "[host].local"},
        {"host ending is a prefix", "foo.community", "foo.community"},
        {"host port too long", "host.com:123456", "[host]:123456"},
        {"dotted code name", "System.Net.Sockets.SocketException at Base.Net.KcpTcpClientSocket.Connect()",
         "[host].Sockets.SocketException at [host].KcpTcpClientSocket.Connect()"},
        {"underscore joins the word", "my_host.com", "my_host.com"},
        {"label of 63", std::string(63, 'a') + ".com", "[host]"},
        {"label of 64", std::string(64, 'a') + ".com", std::string(64, 'a') + ".com"},
        {"leading hyphen", "-foo.net", "-[host]"},
        // IPv4-like: four groups of one to three digits, optional port.
        {"ip with port", "Ping: 64 bytes from 192.0.2.10:50000: icmp_seq=3", "Ping: 64 bytes from [ip]: icmp_seq=3"},
        {"four part version", "version 1.2.3.4 build", "version [ip] build"},
        {"three part version", "version 1.2.3 build", "version 1.2.3 build"},
        {"values above 255", "999.999.999.999", "[ip]"},
        {"ip after a scheme", "http://192.0.2.10:8080/x", "http://[ip]/x"},
        {"mapped address", "::ffff:192.0.2.1", "::ffff:[ip]"},
        // Bracketed runs of hexadecimal digits and colons.
        {"bracketed ipv6 with port", "resolved [2001:db8::10]:50000 for EU", "resolved [ip] for EU"},
        {"bracketed hex word", "[cafe] and [face] book", "[ip] and [ip] book"},
        {"bracketed other word", "[hello]", "[hello]"},
        {"bare ipv6", "fe80::1 and 2001:db8::1", "fe80::1 and 2001:db8::1"},
        {"time stamp with milliseconds", "[09:05:07.042] Debuger started", "[09:05:07.042] Debuger started"},
        {"time stamp without milliseconds", "[09:05:07] x", "[ip] x"},
        // Several kinds in one line, in pass order.
        {"host and port", "dial eu-gateway.example.com port=443", "dial [host] port [hidden]"},
        {"nothing to hide", "Connect success>SEA-IP", "Connect success>SEA-IP"},
        {"empty stays empty", "", ""},
    };
    return table;
}

TEST(Redaction, Table) {
    for (const Case& c : cases()) EXPECT_EQ(Debuger::sanitizeDebugUiText(c.in), c.out) << c.name;
}

TEST(Redaction, KeepsTheStoredTextAndDoesNotTouchMultiLineStructure) {
    const std::string text = "first a.com\nsecond 10.0.0.1\nthird";
    EXPECT_EQ(Debuger::sanitizeDebugUiText(text), "first [host]\nsecond [ip]\nthird");
    EXPECT_EQ(text, "first a.com\nsecond 10.0.0.1\nthird");
}

// A long dotted name that keeps the engine backtracking: no match, and no fallback to the
// "[hidden]" text that a resource limit would give.
TEST(Redaction, LongDottedTextWithoutEndingIsLeftAlone) {
    for (size_t length : {4000u, 20000u, 200000u}) {
        std::string s;
        while (s.size() < length) s += "ab.";
        s += "cox";
        // Compared as booleans: a failure would print hundreds of kilobytes.
        EXPECT_TRUE(Debuger::sanitizeDebugUiText(s) == s) << length;
        EXPECT_TRUE(Debuger::sanitizeDebugUiText(s + " x.com") == s + " [host]") << length;
    }
}

// The four patterns exactly as written, run one after the other by std::regex.
std::string literalPatterns(const std::string& text) {
    if (text.empty()) return text;
    static const auto passes = [] {
        std::vector<std::pair<std::regex, std::string>> p;
        for (const auto& r : Debuger::debugUiRedactions()) {
            std::string pattern = r.pattern;
            auto flags = std::regex::ECMAScript;
            if (pattern.rfind("(?i)", 0) == 0) {
                pattern = pattern.substr(4);
                flags |= std::regex::icase;
            }
            p.emplace_back(std::regex(pattern, flags), r.replacement);
        }
        return p;
    }();
    std::string s = text;
    for (const auto& [re, replacement] : passes) s = std::regex_replace(s, re, replacement);  // no '$' in them
    return s;
}

TEST(Redaction, TableAgreesWithThePatternsAsWritten) {
    for (const Case& c : cases()) {
        if (c.in.size() < 200) {
            EXPECT_EQ(literalPatterns(c.in), c.out) << c.name;
        }
    }
}

// Random text over the characters the patterns care about: any line that a pre-check wrongly
// skips, or that the engine reads differently, shows up as a difference.
TEST(Redaction, RandomTextAgreesWithThePatternsAsWritten) {
    static const std::vector<std::string> pieces{
        "a", "c", "o", "m", "n", "e", "t", "i", "k", "r", "u", "s", "j", "p", "d", "f", "x", "z", "C", "O", "M", "P",
        "0", "1", "2", "5", "9", "255", ".", ".", ".", ":", ":", "[", "]", " ", " ", "\t", "-", "_", "=", "/", "+",
        "://", "port", "Port", "PORT", ".com", ".co", ".io", ".dev", ".app", "\xC3\xA9", "\n", "\v"};
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), len(1, 24);
    int checked = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        for (size_t n = len(rng); n > 0; --n) s += pieces[pick(rng)];
        const std::string expected = literalPatterns(s);
        const std::string actual = Debuger::sanitizeDebugUiText(s);
        ASSERT_EQ(actual, expected) << "input: \"" << s << "\"";
        checked += expected != s;
    }
    // The generator must reach the patterns, or the comparison proves nothing.
    EXPECT_GT(checked, 2000);
}

// The usual line, time stamp and status, must not wake any pass: that is what keeps 500 lines
// far below the frame budget.
TEST(Redaction, UsualLineWakesNoPass) {
    const std::string line = "[09:05:07.042] heartbeat latency 23 ms, reconnect count 0";
    for (int pass = 0; pass < 4; ++pass) EXPECT_FALSE(Debuger::debugUiPassMayMatch(pass, line)) << pass;
}

}  // namespace
