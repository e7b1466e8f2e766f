/*
 * Turns the simulator's command line into a SimOptions. Options whose text maps straight to a
 * field are bound to it and written by CLI11 during the parse; the others land in locals and are
 * converted once the parse has succeeded. Checks on a single value hang on its option, checks
 * between values follow the parse, and Validate sees the finished result last. A caller should use
 * the options only when the result is -1, since a failed parse may have filled some fields
 * already.
 */
#include "Tools/gateway-sim/cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ostream>
#include <stdexcept>

namespace gcsim {

namespace {

// A number in lo..hi; unlike CLI::Range it refuses NaN too.
CLI::Validator NumberIn(double lo, double hi) {
    return CLI::Validator(
        [lo, hi](std::string& text) -> std::string {
            // A CLI11 validator answers with an error text; an empty string means that the value
            // is accepted.
            double v = 0.0;
            if (!CLI::detail::lexical_cast(text, v)) return fmt::format("'{}' is not a number", text);
            // Written as a negated "inside" test because every comparison with NaN is false: "nan"
            // fails v >= lo and is refused, whereas a test for v < lo or v > hi would let it
            // through.
            if (!(v >= lo && v <= hi)) return fmt::format("{} is not in {}..{}", text, lo, hi);
            return {};
        },
        fmt::format("NUMBER in {}..{}", lo, hi));
}

// Decimal digits of a 64-bit unsigned value; CLI11's own conversion takes "-1" and clamps what
// overflows.
CLI::Validator Unsigned64() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::uint64_t v = 0;
            const auto* end = text.data() + text.size();
            // from_chars takes no sign or leading space for an unsigned type and reports overflow,
            // so 18446744073709551616 sets ec. It stops at the first character that is no digit:
            // "12x" leaves p at the x, short of end, and is refused.
            auto [p, ec] = std::from_chars(text.data(), end, v);
            if (text.empty() || ec != std::errc{} || p != end)
                return fmt::format("'{}' is not a whole number 0..18446744073709551615", text);
            return {};
        },
        "0..18446744073709551615");
}

}  // namespace

// Splits the text into host and port and throws std::invalid_argument on bad input. The target is
// written only after every check has passed, so a failure leaves it unchanged. For "[::1]:8080"
// the bracket closes at index 4, which gives the host "::1" and, from index 6, the port "8080".
void ParseListen(const std::string& text, SimOptions& into) {
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // The size test must come before the index: "[::1]" ends at its bracket and has no
        // character after it to compare with the colon.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw std::invalid_argument(fmt::format("'{}' is not [ADDRESS]:PORT", text));
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) throw std::invalid_argument(fmt::format("'{}' is not HOST:PORT", text));
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // The split is at the last colon, so "::1:80" would give the host "::1". Without brackets,
        // one cannot tell whether the last group belongs to the address or is the port, so such
        // text is refused.
        if (host.find(':') != std::string::npos)
            throw std::invalid_argument(fmt::format("'{}': write an IPv6 address in brackets, [ADDRESS]:PORT", text));
    }
    if (host.empty()) throw std::invalid_argument(fmt::format("'{}' has no host", text));
    // Wider than the 16-bit field, so 65536 is parsed in full and then refused by the range test;
    // the cast below therefore loses nothing.
    unsigned value = 0;
    const auto* end = port.data() + port.size();
    auto [p, ec] = std::from_chars(port.data(), end, value);
    if (port.empty() || ec != std::errc{} || p != end || value > 65535)
        throw std::invalid_argument(fmt::format("'{}' is not a port number 0..65535", port));
    into.host = host;
    into.port = static_cast<std::uint16_t>(value);
}

// Returns -1 when the program should go on, otherwise the exit code to end with: CLI11's own code
// after help or a parse error, or 2 for a bad --listen or a failed Validate.
int ParseCommandLine(int argc, const char* const* argv, SimOptions& options, std::ostream& out, std::ostream& err) {
    CLI::App app{
        "A scripted gateway for gateway-console: answers the SYN handshake, echoes heartbeats and "
        "messages, and misbehaves on purpose when a scenario says so. Prints 'listening HOST:PORT' "
        "first on standard output, logs connections on standard error, and runs until SIGINT or SIGTERM.",
        "gateway-sim"};

    // CLI11 runs validators only on options that are given, so the defaults for scenario and
    // refuseWith must themselves be names that ParseScenario and ParseKind accept; both results
    // are dereferenced after the parse.
    std::string listen = "127.0.0.1:0";
    std::string scenario = "accept";
    std::string refuseWith = "NO_INNER_SERVER";
    std::int64_t netId = 0;

    // The longest name is found first so that the help texts line up in one column: if it had 10
    // characters, "accept" would be padded with 4 spaces.
    std::size_t nameWidth = 0;
    for (const auto& e : Scenarios()) nameWidth = std::max(nameWidth, e.name.size());
    std::string scenarioHelp = "What each connection meets:\n";
    for (const auto& e : Scenarios()) scenarioHelp += fmt::format("  {:<{}}  {}\n", e.name, nameWidth, e.help);
    scenarioHelp += "The timed scenarios act on the first --after-count accepted connections only, when given.";

    app.add_option("--listen", listen, "Address to listen on, HOST:PORT or [IPV6]:PORT; port 0 picks a free one")
        ->capture_default_str();
    auto* scenarioOpt = app.add_option("--scenario", scenario, scenarioHelp)->capture_default_str();
    // Checking here turns an unknown name into an ordinary CLI11 parse error, and it is what
    // allows the later conversion to dereference the result without a test.
    scenarioOpt->check([](const std::string& v) {
        return ParseScenario(v) ? std::string() : fmt::format("unknown scenario '{}'", v);
    });
    app.add_option("--refuse-with", refuseWith,
                   "refuse: kind of the reply to SYN: NO_INNER_SERVER, CLOSE, NO_GATE_CONNECT, any other kind name "
                   "(SYN, ACK, HEART, PING, MSG) or a code 0..255")
        ->capture_default_str()
        ->check([](const std::string& v) {
            return ParseKind(v) ? std::string() : fmt::format("unknown packet kind '{}'", v);
        });
    // The option's pointer is kept because the value alone cannot show whether it was given;
    // count() can, after the parse.
    auto* refuseCount = app.add_option("--refuse-count", options.refuseCount,
                                       "refuse: refuse only the first K connections, then accept (default: all)")
                            ->check(CLI::NonNegativeNumber);
    app.add_option("--after", options.afterSeconds, "Timed scenarios: seconds after the ACK (fractions allowed)")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 86400.0));
    // Both spellings belong to one option, so its count() covers either of them.
    auto* afterCount = app.add_option("--after-count,--drop-count", options.afterCount,
                                      "Timed scenarios: act on the first K accepted connections only (default: all)")
                           ->check(CLI::NonNegativeNumber);
    app.add_option("--heart-delay", options.heartDelaySeconds, "slow-heart: seconds each echo is held back")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 86400.0));
    auto* netIdOpt = app.add_option("--net-id", netId,
                                    "Net id of every ACK (default: a counter from 1); a SYN with a non-zero id "
                                    "gets its own id back unless --fresh-net-id");
    app.add_flag("--fresh-net-id", options.freshNetId,
                 "Give a new net id even when the SYN carries one (the default resumes the SYN's id)");
    bool noEcho = false;
    app.add_flag("--no-msg-echo", noEcho, "Do not send MSG frames back");
    app.add_option("--split", options.splitBytes,
                   "Send every outgoing frame in segments of this many bytes (0 = whole frames)")
        ->capture_default_str();
    app.add_option("--split-delay", options.splitDelaySeconds, "Seconds between two segments with --split")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 86400.0));
    app.add_flag("--trace", options.trace,
                 "Print one line per frame in and out on standard output: time, connection, direction, kind, "
                 "net id, server id, body length; an outgoing frame when it leaves, a dropped heartbeat echo "
                 "marked 'dropped'");

    const std::string impairment = "Link impairment (with any scenario, on every connection)";
    // The limit of 86400000 ms is 86400 s, one day, the same as for the options in seconds.
    app.add_option("--delay-ms", options.delayMs,
                   "Hold every frame sent, the handshake reply included, this many milliseconds (fractions allowed)")
        ->capture_default_str()
        ->check(NumberIn(0.0, 86400000.0))
        ->group(impairment);
    app.add_option("--jitter-ms", options.jitterMs,
                   "Add a random 0..N ms (uniform) to each frame's delay; frames of one connection still leave in "
                   "order, each no earlier than the one before it")
        ->capture_default_str()
        ->check(NumberIn(0.0, 86400000.0))
        ->group(impairment);
    app.add_option("--drop-echo-percent", options.dropEchoPercent,
                   "Do not send this share of heartbeat echoes, 0..100 (fractions allowed), each echo drawn at random")
        ->capture_default_str()
        ->check(NumberIn(0.0, 100.0))
        ->group(impairment);
    // A validator sees only its own option's value, so the rule that ties this option to
    // --stall-every is tested after the parse.
    auto* stallSeconds =
        app.add_option("--stall-seconds", options.stallSeconds,
                       "Send no byte for N seconds, every --stall-every seconds of each connection's life; frames "
                       "due meanwhile leave when the stall ends, in order, and reading goes on (0 = no stalls)")
            ->capture_default_str()
            ->check(NumberIn(0.0, 86400.0))
            ->group(impairment);
    auto* stallEvery =
        app.add_option("--stall-every", options.stallEverySeconds,
                       "Seconds from a connection's TCP accept to its first stall and between the starts of two "
                       "stalls; must be longer than --stall-seconds")
            ->check(NumberIn(0.0, 86400.0))
            ->group(impairment);
    std::uint64_t seed = 0;
    auto* seedOpt = app.add_option("--seed", seed,
                                   "Seed of the random choices (jitter, dropped echoes) for a repeatable run; by "
                                   "default a random one, printed on standard error")
                        ->check(Unsigned64())
                        ->group(impairment);

    try {
        app.parse(argc, argv);
        // Thrown inside the try so that it is reported just like CLI11's own errors. With
        // --stall-seconds 5, a --stall-every of 5 is refused and 6 passes; --stall-seconds 0 means
        // no stalls and skips the test.
        if (stallSeconds->count() > 0 && options.stallSeconds > 0.0 && !(options.stallEverySeconds > options.stallSeconds))
            throw CLI::ValidationError(
                "--stall-every", stallEvery->count() == 0
                                     ? std::string("needed with --stall-seconds")
                                     : fmt::format("{} s is not longer than --stall-seconds {} s",
                                                   options.stallEverySeconds, options.stallSeconds));
        ParseListen(listen, options);
    } catch (const CLI::ParseError& e) {
        // A request for help also arrives here as a ParseError: exit prints the help to out and
        // returns 0, while real errors go to err with a non-zero code.
        return app.exit(e, out, err);
    } catch (const std::invalid_argument& e) {
        err << "--listen: " << e.what() << "\n";
        return 2;
    }
    options.scenario = *ParseScenario(scenario);
    options.refuseWith = *ParseKind(refuseWith);
    // An absent count becomes -1, which stands for no limit and stays distinct from a given 0.
    // This overwrites whatever the caller had put in the field.
    if (refuseCount->count() == 0) options.refuseCount = -1;
    if (afterCount->count() == 0) options.afterCount = -1;
    // Copied only when given, so that an explicit 0 differs from no option at all; the seed below
    // follows the same rule.
    if (netIdOpt->count() > 0) options.netId = netId;
    if (seedOpt->count() > 0) options.seed = seed;
    options.echoMessages = !noEcho;
    // Must come last, as it judges the converted values and the -1 defaults set just above.
    if (auto e = Validate(options); !e.empty()) {
        err << e << "\n";
        return 2;
    }
    return -1;
}

}  // namespace gcsim
