// Draw-time redaction of host names, addresses and ports: the cases as a table, generated lines
// that hide something of every form, and the console's engine (with its pre-checks) against the
// patterns run literally by std::regex.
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
        {"mapped address", "::ffff:192.0.2.1", "[ip]:[ip]"},
        {"ip glued to a word", "peer_10.0.0.1 and x192.0.2.7:5000", "peer_[ip] and x[ip]"},
        // Bracketed runs of hexadecimal digits and colons.
        {"bracketed ipv6 with port", "resolved [2001:db8::10]:50000 for EU", "resolved [ip] for EU"},
        {"bracketed hex word", "[cafe] and [face] book", "[ip] and [ip] book"},
        {"bracketed other word", "[hello]", "[hello]"},
        {"bare ipv6", "fe80::1 and 2001:db8::1", "[ip] and [ip]"},
        {"bare ipv6 after dots", "close connection layer....::1", "close connection layer....[ip]"},
        {"bare ipv6 full and prefix", "2001:DB8:0:0:8:800:200C:417A, 2001:db8::/32", "[ip], [ip]/32"},
        {"scope operators stay", "std::dec, Bad::Thing, eng::World, a::b", "std::dec, Bad::Thing, eng::World, [ip]"},
        {"times of day stay", "12:30:45 and 09:05", "12:30:45 and 09:05"},
        // A host with a port, whatever its ending; "localhost" alone only with a port.
        {"unknown ending with port", "connect gw.internal:50000 failed", "connect [host] failed"},
        {"underscores with port", "connect gw_1.internal:50000, _a.b_:1, my_host.com:443", "connect [host], [host], [host]"},
        {"localhost with port", "localhost:50000, localhost", "[host], localhost"},
        {"known ending then more labels with port", "gw.example.com.internal:50000", "[host]"},
        {"scheme and unknown ending", "tcp://gw.lan:7/x", "[host]/x"},
        {"word and number stay", "heartbeat latency:412.50ms id:3", "heartbeat latency:412.50ms id:3"},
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

// The patterns exactly as written, run one after the other by std::regex.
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

// Addresses, hosts and ports of every form, embedded in lines between all kinds of neighbours:
// each one must be replaced whole by its placeholder, and nothing of it may remain.
TEST(Redaction, GeneratedAddressesHostsAndPortsNeverSurvive) {
    std::mt19937 rng(424242);
    auto pick = [&](const std::vector<std::string>& from) { return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)]; };
    auto number = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto hexGroup = [&] {
        static const char* digits = "0123456789abcdefABCDEF";
        std::string g;
        for (int n = number(1, 4); n > 0; --n) g += digits[number(0, 21)];
        return g;
    };
    // With underscores only where a port follows: --endpoint takes them, and a host with a port is
    // hidden whatever its labels; without a port "my_host.com" reads as one word and stays.
    auto label = [&](int maxLength, bool underscores) {
        const std::string chars = underscores ? "abcdefghijklmnopqrstuvwxyz0123456789-_" : "abcdefghijklmnopqrstuvwxyz0123456789-";
        const std::string first = underscores ? "abcdefghijklmnopqrstuvwxyz0123456789_" : "abcdefghijklmnopqrstuvwxyz0123456789";
        std::string l(1, first[number(0, static_cast<int>(first.size()) - 1)]);
        for (int n = number(0, maxLength - 1); n > 0; --n) l += chars[number(0, static_cast<int>(chars.size()) - 1)];
        if (l.back() == '-') l.back() = underscores && number(0, 1) ? '_' : 'x';
        return l;
    };
    auto port = [&] { return std::to_string(number(1, 65535)); };
    auto ipv4 = [&] {
        return std::to_string(number(0, 255)) + "." + std::to_string(number(0, 255)) + "." +
               std::to_string(number(0, 255)) + "." + std::to_string(number(0, 255));
    };
    auto ipv6 = [&] {
        std::vector<std::string> groups(8);
        for (auto& g : groups) g = hexGroup();
        auto join = [](const std::vector<std::string>& gs, size_t from, size_t to) {
            std::string out;
            for (size_t i = from; i < to; ++i) out += (i > from ? ":" : "") + gs[i];
            return out;
        };
        switch (number(0, 4)) {
            case 0: return join(groups, 0, 8);
            case 1: {  // "::" in the middle
                const int left = number(1, 6), right = number(1, 7 - left);
                return join(groups, 0, left) + "::" + join(groups, 8 - right, 8);
            }
            case 2: return "::" + join(groups, 0, number(1, 7));
            case 3: return join(groups, 0, number(1, 7)) + "::";
            default: return "::ffff:" + ipv4();
        }
    };
    static const std::vector<std::string> twelve{"com", "net", "org", "cn", "io", "co", "us", "uk", "jp", "kr", "dev", "app"};
    static const std::vector<std::string> others{"internal", "local", "lan", "corp", "test", "gw", "example"};
    auto hostName = [&](const std::vector<std::string>& endings, bool underscores = false) {
        std::string h;
        for (int n = number(1, 4); n > 0; --n) h += label(number(1, 3) == 1 ? 63 : 12, underscores && number(0, 1)) + ".";
        std::string ending = pick(endings);
        if (underscores && number(0, 3) == 0) ending.insert(static_cast<size_t>(number(1, static_cast<int>(ending.size()))), "_");
        return h + ending;
    };
    // Non-word neighbours for every kind; an IPv4 address also glued to word characters.
    static const std::vector<std::string> before{"", " ", "(", "'", "\"", ">", "=", "@", ",", "\t", "\n", "/"};
    static const std::vector<std::string> after{"", " ", ")", "'", "\"", ",", ";", ".", "!", "\n", "/x"};
    struct Secret {
        std::string text, placeholder;
        bool glueable = false;
    };
    int checked = 0;
    for (int i = 0; i < 20000; ++i) {
        Secret secret;
        switch (number(0, 9)) {
            case 0: secret = {ipv4(), "[ip]", true}; break;
            case 1: secret = {ipv4() + ":" + port(), "[ip]", true}; break;
            case 2: {
                secret.text = ipv6();
                secret.placeholder = secret.text.rfind("::ffff:", 0) == 0 ? "[ip]:[ip]" : "[ip]";
                break;
            }
            case 3: {  // bracketed, the mapped form aside (the brackets hold hexadecimal digits and colons)
                std::string address = ipv6();
                while (address.find('.') != std::string::npos) address = ipv6();
                secret = {"[" + address + "]" + (number(0, 1) ? ":" + port() : ""), "[ip]"};
                break;
            }
            case 4: secret = {hostName(twelve), "[host]"}; break;
            case 5: secret = {hostName(twelve, true) + ":" + port(), "[host]"}; break;
            case 6: secret = {hostName(others, true) + ":" + port(), "[host]"}; break;
            case 7: secret = {pick({"https://", "tcp://", "ws+tls://"}) + hostName(number(0, 1) ? twelve : others, true) + ":" + port(), "[host]"}; break;
            case 8: secret = {std::string(number(0, 1) ? "localhost" : "LocalHost") + ":" + port(), "[host]"}; break;
            default: secret = {pick({"port ", "Port:", "PORT = ", "port="}) + port(), "port [hidden]"}; break;
        }
        std::string left = pick(before);
        if (secret.glueable && number(0, 2) == 0) left = pick({"_", "x", "peer_"});
        const std::string right = pick(after);
        const std::string head = "[09:05:07.042] connect ";
        const std::string line = head + left + secret.text + right + " done";
        const std::string shown = Debuger::sanitizeDebugUiText(line);
        ASSERT_EQ(shown, head + left + secret.placeholder + right + " done") << "line: " << line;
        ++checked;
    }
    EXPECT_EQ(checked, 20000);
}

// A long first line of the ping program's output is cut to 48 characters; the cut must not leave
// a stub of a host or an address that the redaction would no longer see.
TEST(Redaction, PingSummaryCutsNoAddressInTwo) {
    const std::string host = std::string(40, 'g') + ".gateway.example.com";
    struct Case {
        std::string output, hidden;
    } cases[] = {
        {"ping: unknown host " + host + "\n", "gggg"},
        {"PING " + host + " (203.0.113.77) 56(84) bytes of data.\n", "gggg"},
        {"From 203.0.113.254 icmp_seq=1 Destination Host Unreachable 2001:db8::7\n", "203.0.113"},
    };
    for (const auto& c : cases) {
        const std::string summary = Debuger::getPingOutputSummary(c.output);
        EXPECT_LE(summary.size(), 48u) << summary;
        EXPECT_EQ(Debuger::sanitizeDebugUiText("Ping: exit 2 " + summary).find(c.hidden), std::string::npos) << summary;
    }
    // A line of 48 characters or fewer is kept as the program wrote it.
    EXPECT_EQ(Debuger::getPingOutputSummary("ping: unknown host gw.example.com\n"), "ping: unknown host gw.example.com");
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
    for (int pass = 0; pass < static_cast<int>(Debuger::debugUiRedactions().size()); ++pass)
        EXPECT_FALSE(Debuger::debugUiPassMayMatch(pass, line)) << pass;
}

}  // namespace
