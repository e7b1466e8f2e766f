/*
 * Turns endpoint override texts into checked values and writes them over the connect options of
 * the same name. A list is cut at its commas and each part goes through the single-entry parser,
 * which splits off the name, separates host from port and hands the host to one of two checkers.
 * The checkers return an empty string for a good host and a reason otherwise; the parser wraps
 * that reason in an exception quoting the whole entry. One bad entry therefore aborts the whole
 * list, and no partial result is returned.
 */
#include "App/endpoint_options.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "App/option_checks.hpp"

namespace app {

namespace {

// The ranges are spelled out so that the answer does not vary with the C locale, as std::isalnum's
// can. Bytes of non-ASCII UTF-8 letters are refused.
bool isNameChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// Empty when host is a usable host name or IPv4 address (letters, digits, '-', '_' and '.'; at
// most 253 characters, a trailing dot aside; parts between dots of 1 to 63 characters), else why not.
std::string checkHostName(const std::string& host) {
    for (unsigned char c : host)
        if (!isNameChar(c))
            return "a host is a name or IPv4 address of letters, digits, '-', '_' and '.', or an IPv6 address in "
                   "brackets";
    // back() needs a non-empty host, which ParseEndpointOverride ensures before it calls this. One
    // trailing dot is dropped so that "a.b." does not end in an empty part; "a.b.." still does and
    // is refused.
    const std::string name = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
    if (name.size() > 253) return "a host name has at most 253 characters";
    std::string::size_type start = 0;
    for (;;) {
        // For "ab.cde" the first pass measures 2 - 0 = 2 and moves start to 3; the second finds no
        // dot, measures 6 - 3 = 3 and ends the loop.
        const auto dot = name.find('.', start);
        const auto length = (dot == std::string::npos ? name.size() : dot) - start;
        if (length == 0 || length > 63) return "each part of a host name between dots has 1 to 63 characters";
        if (dot == std::string::npos) return {};
        start = dot + 1;
    }
}

// Empty when host (the text between the brackets) is an IPv6 address, with an optional
// "%zone" of letters, digits, '-', '_' and '.', else why not.
std::string checkIPv6(const std::string& host) {
    // Without a '%' this is npos, and substr(0, npos) then takes the whole text as the address.
    // The zone is cut off first because inet_pton does not accept one.
    const auto percent = host.find('%');
    const std::string address = host.substr(0, percent);
    in6_addr parsed{};
    bool ok = ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
    if (ok && percent != std::string::npos) {
        const std::string zone = host.substr(percent + 1);
        ok = !zone.empty() && zone.size() <= 64;
        for (unsigned char c : zone) ok = ok && isNameChar(c);
    }
    return ok ? std::string() : "the brackets must hold an IPv6 address, as in [::1]:PORT";
}

}  // namespace

// The first '=' ends the name, and names are compared exactly, so case and blanks count.
EndpointOverride ParseEndpointOverride(const std::string& text) {
    const std::string quoted = QuoteValue(text);
    const auto eq = text.find('=');
    if (eq == std::string::npos)
        throw std::invalid_argument("endpoint " + quoted + " is not of the form NAME=HOST:PORT");
    EndpointOverride e;
    e.name = text.substr(0, eq);
    if (e.name != "SEA" && e.name != "SEA-IP" && e.name != "EU")
        throw std::invalid_argument("unknown endpoint name " + QuoteValue(e.name) + " (expected SEA, SEA-IP or EU)");
    const std::string rest = text.substr(eq + 1);
    std::string portText;
    bool bracketed = false;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        // The size test comes before the index, so "[::1]" with nothing after the bracket is
        // refused without reading past the end. "[::1]:" gets through here with an empty port text
        // and is refused by the port check.
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            throw std::invalid_argument("endpoint " + quoted + ": a bracketed IPv6 host must be followed by :PORT");
        e.host = rest.substr(1, close - 1);
        portText = rest.substr(close + 2);
        bracketed = true;
    } else {
        // The last ':' is the separator. "::1:7000" would give host "::1" and port 7000, but the
        // colon left in the host shows an unbracketed IPv6 address, which is refused as ambiguous.
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) throw std::invalid_argument("endpoint " + quoted + " has no :PORT");
        e.host = rest.substr(0, colon);
        portText = rest.substr(colon + 1);
        if (e.host.find(':') != std::string::npos)
            throw std::invalid_argument("endpoint " + quoted + ": write an IPv6 host in brackets, [::1]:PORT");
    }
    if (e.host.empty()) throw std::invalid_argument("endpoint " + quoted + " has an empty host");
    if (const std::string why = bracketed ? checkIPv6(e.host) : checkHostName(e.host); !why.empty())
        throw std::invalid_argument("endpoint " + quoted + ": " + why);
    int port = 0;
    // from_chars skips no blanks and takes no '+', and ptr must reach the end, so "80x" and " 80"
    // fail. A number too large for int is reported through ec.
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() || port < 1 || port > 65535)
        throw std::invalid_argument("endpoint " + quoted + " has a port outside 1-65535");
    e.port = port;
    return e;
}

std::vector<EndpointOverride> ParseEndpointList(const std::string& text) {
    std::vector<EndpointOverride> out;
    std::string::size_type start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        // A leading, trailing or doubled comma yields an empty part, and so does an empty text, so
        // callers must not pass an unset list.
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (part.empty())
            throw std::invalid_argument("the endpoint list " + QuoteValue(text) +
                                        " has an empty entry (expected NAME=HOST:PORT[,NAME=HOST:PORT...])");
        out.push_back(ParseEndpointOverride(part));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::vector<Base::Debuger::ConnectOption> ApplyEndpointOverrides(std::vector<Base::Debuger::ConnectOption> options,
                                                                 const std::vector<EndpointOverride>& overrides) {
    // An override whose name matches no option changes nothing, and one that matches several
    // options changes them all.
    for (const auto& o : overrides)
        for (auto& opt : options)
            if (opt.name == o.name) {
                opt.ip = o.host;
                opt.port = o.port;
            }
    return options;
}

}  // namespace app
