// Ping probes: the system ping program on a pool thread, the engine's ICMP echo on the main
// thread, the composite probe that uses them by the configured method, and the parsing of the
// program's output. Nothing here logs.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/clock.hpp"
#include "Engine/core/log.hpp"
#include "Engine/platform/process.hpp"
#include "Engine/runtime/async.hpp"
#include "Engine/host/services.hpp"

namespace Base {

namespace {

using PingResult = Debuger::PingResult;
using PingCommand = Debuger::PingCommand;
using PingMethod = Debuger::PingMethod;
using namespace std::chrono_literals;

constexpr auto kEchoPollPeriod = 50ms;

std::vector<PingCommand> builtInCommandTable() {
    return {
        PingCommand("/system/bin/ping", ""),
        PingCommand("/system/bin/toybox", "ping "),
        PingCommand("/vendor/bin/ping", ""),
        PingCommand("ping", ""),
    };
}

// The objects below are made once and never destroyed: a probe on a worker thread may still read
// them while the process exits, after static destructors have run.
std::mutex commandTableLock;  // guards commandTable
std::vector<PingCommand>& commandTable() {
    static auto* table = new std::vector<PingCommand>(builtInCommandTable());
    return *table;
}

// Read by every probe as it starts, on whichever thread started it.
std::atomic<PingMethod> pingMethod{PingMethod::Auto};

// The type name the process facility gives a program it cannot start.
const std::string& startErrorTypeName() {
    static const auto* name =
        new std::string(eng::ExceptionTypeName(std::make_exception_ptr(eng::ProcessStartError("ping", ENOENT))));
    return *name;
}

const std::string& canceledTypeName() {
    static const auto* name = new std::string(eng::ExceptionTypeName(std::make_exception_ptr(eng::OperationCanceledException())));
    return *name;
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Index of the first `needle` (lower-case ASCII) in text ignoring ASCII letter case, or npos.
std::size_t findIgnoreCase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && asciiLower(text[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// Lines of text: every "\r" counts as a line break; empty lines are kept.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return lines;
}

// The first `count` characters of a UTF-8 text (never cuts a character in two).
std::string_view firstCharacters(std::string_view text, std::size_t count) {
    std::size_t i = 0, seen = 0;
    while (i < text.size() && seen < count) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++seen;
    }
    return text.substr(0, i);
}

std::string addressText(const sockaddr* addr, socklen_t len) {
    char buf[NI_MAXHOST];
    if (::getnameinfo(addr, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return buf;
}

// A number where the ping program's output has one: from index, blanks and "=" skipped, then the
// longest run of digits and "." read as a decimal number in milliseconds (any locale). A "<" there
// is a bound ("time<1 ms"), no number. None at the end of the text, for an empty run or one that
// is not a number ("1.2.3").
struct PingNumber {
    bool bound = false;
    double value = 0;
};

std::optional<PingNumber> readPingNumber(const std::string& text, int index) {
    if (index < 0) return std::nullopt;
    std::size_t i = static_cast<std::size_t>(index);
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '=')) ++i;
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '<') return PingNumber{true, 0};
    std::size_t end = i;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
    if (end == i) return std::nullopt;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + end, value, std::chars_format::fixed);
    if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;  // "1.2.3", "."
    return PingNumber{false, value};
}

// The first summary line ("min/avg/max" or "round-trip", with an "="): the value after the first
// "/" behind the "=", or right after the "=" when there is no such "/".
int64_t pingSummaryWith(const std::string& output, int64_t (*number)(const std::string&, int)) {
    for (std::string_view line : splitLines(output)) {
        const bool summary = findIgnoreCase(line, "min/avg/max") != std::string_view::npos ||
                             findIgnoreCase(line, "round-trip") != std::string_view::npos;
        if (!summary) continue;
        const std::size_t e = line.find('=');
        if (e == std::string_view::npos) continue;
        const std::size_t d = line.find('/', e);
        const std::string text(line);
        const std::size_t at = d != std::string_view::npos ? d + 1 : e + 1;
        return number(text, static_cast<int>(std::min<std::size_t>(at, INT_MAX)));
    }
    return -1;
}

// The number at the first "time" of the output (any letter case), else the summary's.
int64_t pingRoundtripWith(const std::string& output, int64_t (*number)(const std::string&, int)) {
    if (output.empty()) return -1;
    const std::size_t i = findIgnoreCase(output, "time");
    if (i != std::string::npos) {
        const int64_t v = number(output, static_cast<int>(std::min<std::size_t>(i + 4, INT_MAX)));
        if (v >= 0) return v;
    }
    const int64_t summary = pingSummaryWith(output, number);
    return summary >= 0 ? summary : -1;
}

PingResult runCommand(const PingCommand& command, int32_t timeoutMs) {
    try {
        eng::ChildProcess process(command.fileName, std::string_view(command.arguments));
        const auto started = std::chrono::steady_clock::now();
        process.Start();
        const bool exited = process.WaitForExit(std::chrono::milliseconds(std::max(0, timeoutMs)));
        const auto elapsed = std::chrono::steady_clock::now() - started;
        const int64_t elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        if (!exited) {
            process.Kill();
            return {false, -1, "Ping: timeout"};
        }
        const std::string output = process.StandardOutput() + "\n" + process.StandardError();
        const int64_t parsed = Debuger::parsePingRoundtripMs(output);
        // The program's own figure to the microsecond, read where the whole milliseconds were.
        const int64_t parsedUs = parsed >= 0 ? Debuger::parsePingRoundtripUs(output) : -1;
        const int code = process.ExitCode();
        if (code == 0) {
            if (parsed >= 0) return {true, parsed, "Ping: system ok", parsedUs};
            const int64_t elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
            return {true, std::max<int64_t>(0, elapsedMs), "Ping: system ok elapsed", std::max<int64_t>(0, elapsedUs)};
        }
        return {false, parsed, "Ping: exit " + std::to_string(code) + " " + Debuger::getPingOutputSummary(output), parsedUs};
    } catch (...) {
        const auto error = std::current_exception();
        return {false, -1, "Ping: " + eng::ExceptionTypeName(error) + " " + eng::ExceptionMessage(error)};
    }
}

PingResult systemPingOf(const std::string& host, int32_t timeoutMs, const eng::CancellationToken& token) {
    const auto safeHost = Debuger::getSafePingHost(host);
    if (!safeHost) return {false, -1, "Ping: invalid host"};
    const std::string tail = "-c 1 -W " + std::to_string(Debuger::pingCommandSeconds(timeoutMs)) + " " + *safeHost;

    PingResult r{false, -1, "Ping: canceled"};
    for (const auto& entry : Debuger::GetPingCommandTable()) {
        if (token.stop_requested()) return {false, -1, "Ping: canceled"};
        r = runCommand(PingCommand(entry.fileName, entry.arguments + tail), timeoutMs);
        if (r.success) break;
        // Only a program that is not there sends us on to the next one.
        const bool missing = r.status.find("not found") != std::string::npos ||
                             r.status.find("No such file") != std::string::npos ||
                             r.status.find(startErrorTypeName()) != std::string::npos;
        if (!missing) break;
    }
    return r;
}

PingResult systemPing(const std::string& host, int32_t timeoutMs, const eng::CancellationToken& token) {
    PingResult r = systemPingOf(host, timeoutMs, token);
    r.method = PingMethod::System;
    return r;
}

// Runs on the main thread from its first switch on; the echo object lives in this frame and goes
// with it when the operation ends.
eng::Task<PingResult> echoPing(std::string host, int32_t timeoutMs, eng::CancellationToken token) {
    const auto address = Debuger::resolvePingAddress(host);
    if (!address || address->empty()) co_return PingResult{false, -1, "Ping: resolve failed"};

    std::unique_ptr<eng::host::PingEcho> echo;
    std::string failureType;
    try {
        co_await TaskExt::SwitchToMainThread(token);
        echo = eng::host::Get().StartPing(*address);
        // Seconds since start-up, kept in double: a float loses whole milliseconds after some hours.
        const double start = eng::app::RealtimeSinceStartup();
        for (;;) {
            if (token.stop_requested()) co_return PingResult{false, -1, "Ping: canceled"};
            co_await eng::Delay(kEchoPollPeriod, token);
            co_await TaskExt::SwitchToMainThread(token);
            if (echo->IsDone()) {
                const int t = echo->Time();
                co_return PingResult{t >= 0, t, t >= 0 ? "Ping: orvel ok" : "Ping: orvel failed", t >= 0 ? echo->TimeUs() : -1};
            }
            if ((eng::app::RealtimeSinceStartup() - start) * 1000.0 >= static_cast<double>(timeoutMs))
                co_return PingResult{false, -1, "Ping: orvel timeout"};
        }
    } catch (const eng::OperationCanceledException&) {
        // Named without reading the object: a cancelled timer's error is also referenced from the
        // I/O thread, and ThreadSanitizer cannot see the atomic count inside std::exception_ptr.
        failureType = canceledTypeName();
    } catch (...) {
        failureType = eng::ExceptionTypeName(std::current_exception());
    }
    co_return PingResult{false, -1, "Ping: orvel " + failureType};
}

eng::Task<PingResult> orvelPing(std::string host, int32_t timeoutMs, eng::CancellationToken token) {
    eng::Task<PingResult> echo = echoPing(std::move(host), timeoutMs, std::move(token));
    PingResult r = co_await echo;
    r.method = PingMethod::Engine;
    co_return r;
}

// The program's task: on the pool, or (Engine) a failed result with no method at once.
eng::Task<PingResult> programTask(PingMethod method, const std::string& host, int32_t timeoutMs,
                                  const eng::CancellationToken& token) {
    if (method == PingMethod::Engine) return eng::FromResult(PingResult{false, -1, ""});
    auto job = [host, timeoutMs, token] { return systemPing(host, timeoutMs, token); };
    return eng::RunOnPool(std::move(job), token);
}

// The echo's task when the program gave no answer and the method allows the echo; else the
// program's result as it is.
eng::Task<PingResult> echoTask(PingMethod method, PingResult program, const std::string& host, int32_t timeoutMs,
                               const eng::CancellationToken& token) {
    if (method == PingMethod::System || program.success) return eng::FromResult(std::move(program));
    return orvelPing(host, timeoutMs, token);
}

eng::Task<PingResult> traditionalPing(std::string host, int32_t timeoutMs, eng::CancellationToken token) {
    const int64_t startTicks = eng::clock::UtcNowTicks();
    const PingMethod method = Debuger::currentPingMethod();
    // Each step's task is a named local: a temporary inside a co_await operand is not safe with
    // every compiler this builds with.
    eng::Task<PingResult> first = programTask(method, host, timeoutMs, token);
    PingResult program = co_await first;
    eng::Task<PingResult> second = echoTask(method, program, host, timeoutMs, token);
    PingResult r = co_await second;
    // Both failed (Auto): the echo's reason, then the program's.
    if (!r.success && method == PingMethod::Auto) r.status = r.status + "; " + program.status;
    eng::Task<PingResult> wait = Debuger::waitFailedPingTimeout(std::move(r), startTicks, timeoutMs, token);
    co_return co_await wait;
}

}  // namespace

// The members forward to free functions so that no job or suspended frame holds `this`.
eng::Task<Debuger::PingResult> Debuger::sendTraditionalPing(std::string host, int32_t timeoutMs,
                                                            eng::CancellationToken token) {
    return traditionalPing(std::move(host), timeoutMs, std::move(token));
}

Debuger::PingResult Debuger::sendAndroidSystemPing(const std::string& host, int32_t timeoutMs,
                                                   eng::CancellationToken token) {
    return systemPing(host, timeoutMs, token);
}

Debuger::PingResult Debuger::runAndroidPingCommand(const PingCommand& command, int32_t timeoutMs) {
    PingResult r = runCommand(command, timeoutMs);
    r.method = PingMethod::System;
    return r;
}

eng::Task<Debuger::PingResult> Debuger::sendOrvelPing(std::string host, int32_t timeoutMs, eng::CancellationToken token) {
    return orvelPing(std::move(host), timeoutMs, std::move(token));
}

eng::Task<Debuger::PingResult> Debuger::waitFailedPingTimeout(PingResult result, int64_t startTicks, int32_t timeoutMs,
                                                              eng::CancellationToken token) {
    if (result.success) co_return result;
    const int64_t elapsedMs = (eng::clock::UtcNowTicks() - startTicks) / 10'000;
    // Clamped to the time-out: a wall clock set back must not stretch the wait past it.
    const int64_t delay = std::clamp<int64_t>(int64_t{timeoutMs} - elapsedMs, 0, std::max<int64_t>(0, timeoutMs));
    if (delay >= 1) co_await eng::Delay(std::chrono::milliseconds(delay), token);
    co_return result;
}

int32_t Debuger::pingCommandSeconds(int32_t timeoutMs) {
    const int64_t seconds = (int64_t{timeoutMs} + 999) / 1000;
    return static_cast<int32_t>(std::clamp<int64_t>(seconds, 1, INT32_MAX));
}

std::vector<Debuger::PingCommand> Debuger::GetPingCommandTable() {
    std::lock_guard lock(commandTableLock);
    return commandTable();
}

void Debuger::setPingCommandTable(std::vector<PingCommand> table) {
    if (table.empty()) table = builtInCommandTable();
    std::lock_guard lock(commandTableLock);
    commandTable() = std::move(table);
}

Debuger::PingMethod Debuger::currentPingMethod() { return pingMethod.load(std::memory_order_relaxed); }

void Debuger::setPingMethod(PingMethod method) { pingMethod.store(method, std::memory_order_relaxed); }

std::optional<std::string> Debuger::resolvePingAddress(const std::string& host) {
    if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;

    in_addr v4{};
    in6_addr v6{};
    char text[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, text, sizeof text))
        return std::string(text);
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && ::inet_ntop(AF_INET6, &v6, text, sizeof text))
        return std::string(text);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
    const addrinfo* chosen = nullptr;
    for (const addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
    }
    if (!chosen) chosen = res;
    std::string out = addressText(chosen->ai_addr, chosen->ai_addrlen);
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> Debuger::getSafePingHost(const std::string& host) {
    if (host.empty()) return std::nullopt;
    // The ping program would read a leading '-' as an option.
    if (host.front() == '-') return std::nullopt;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':';
        if (!ok) return std::nullopt;
    }
    return host;
}

std::string Debuger::getPingOutputSummary(const std::string& output) {
    if (output.empty()) return "no output";
    for (std::string_view line : splitLines(output)) {
        while (!line.empty() && isAsciiSpace(line.front())) line.remove_prefix(1);
        while (!line.empty() && isAsciiSpace(line.back())) line.remove_suffix(1);
        if (line.empty()) continue;
        // A cut through a host name or an address would leave a stub the redaction no longer
        // recognises: a line that is cut is redacted first.
        if (firstCharacters(line, 48).size() == line.size()) return std::string(line);
        return std::string(firstCharacters(sanitizeDebugUiText(std::string(line)), 48));
    }
    return "empty output";
}

// The readings below exist in whole milliseconds and in microseconds: the same places of the
// output, read into different numbers.
int64_t Debuger::parsePingRoundtripMs(const std::string& output) { return pingRoundtripWith(output, &parsePingNumberAt); }

int64_t Debuger::parsePingSummaryRoundtripMs(const std::string& output) {
    return pingSummaryWith(output, &parsePingNumberAt);
}

int64_t Debuger::parsePingNumberAt(const std::string& text, int index) {
    const auto n = readPingNumber(text, index);
    if (!n) return -1;
    if (n->bound) return 1;
    const double ms = std::ceil(n->value);
    // Too large for the result type: no usable time rather than an overflow.
    if (!(ms < 9.2e18)) return -1;
    return static_cast<int64_t>(ms);
}

int64_t Debuger::parsePingRoundtripUs(const std::string& output) {
    // A bound at the first "time" ("time<1 ms") counts as 1 ms above; it is no time to the
    // microsecond, and the summary is not read in its place.
    const std::size_t i = findIgnoreCase(output, "time");
    if (i != std::string::npos) {
        const auto n = readPingNumber(output, static_cast<int>(std::min<std::size_t>(i + 4, INT_MAX)));
        if (n && n->bound) return -1;
    }
    return pingRoundtripWith(output, &parsePingNumberUsAt);
}

int64_t Debuger::parsePingSummaryRoundtripUs(const std::string& output) {
    return pingSummaryWith(output, &parsePingNumberUsAt);
}

int64_t Debuger::parsePingNumberUsAt(const std::string& text, int index) {
    const auto n = readPingNumber(text, index);
    if (!n || n->bound) return -1;
    const double us = std::round(n->value * 1000.0);
    if (!(us < 9.2e18)) return -1;
    return static_cast<int64_t>(us);
}

}  // namespace Base
