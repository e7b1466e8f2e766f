/*
 * Builds JSON from the link monitor's events and snapshots and from the console's ping counters.
 * An event becomes one flat object, a snapshot a tree of sections, and the statistics document
 * joins the console's figures, that tree and any sections registered beforehand. Free texts pass
 * through one redaction helper and most fractional figures through one rounding helper, while a
 * value that is not known becomes null or is left out. Sections must be registered before the
 * document is built to appear in it.
 */
#include "Assets/script/Monitor/MonitorJson.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Assets/script/DebugUiRedaction.h"
#include "Assets/script/Monitor/ConsoleFigures.h"
#include "Engine/core/output_file.hpp"

namespace Monitor {
namespace {

using Json = nlohmann::ordered_json;

// Milliseconds to the microsecond: enough for a loopback round trip, short to read.
double micros(double ms) { return std::round(ms * 1000.0) / 1000.0; }

std::string text(const std::string& s, bool redact) { return redact ? Base::DebugUiRedaction::sanitizeDebugUiText(s) : s; }

// An indent of -1 puts everything on one line. The replace handler matters because log texts may
// hold any bytes: the default one throws on invalid UTF-8.
std::string dump(const Json& j, int indent) { return j.dump(indent, ' ', false, Json::error_handler_t::replace); }

// Shared by the heartbeat, ping and client delay sections, so a key added here appears in all
// three. An empty series gives zeros, not nulls; readers tell by count.
Json seriesJson(const RoundTripSeries::Summary& s) {
    return Json{{"count", s.count},      {"last", micros(s.last)}, {"min", micros(s.min)},
                {"mean", micros(s.mean)}, {"max", micros(s.max)},   {"mdev", micros(s.mdev)},
                {"smoothed", micros(s.smoothed)}, {"jitter", micros(s.jitter)}, {"p50", micros(s.p50)},
                {"p95", micros(s.p95)},  {"p99", micros(s.p99)}};
}

// The received probes' average and maximum round trip in whole microseconds, null before the
// first one.
void addPreciseRoundTrips(Json& j, int64_t count, int64_t totalUs, int64_t maxUs) {
    // Also guards the division. Three probes totalling 1000 us give an average of 333.
    if (count > 0) {
        j["pingAvgUs"] = std::llround(static_cast<double>(totalUs) / static_cast<double>(count));
        j["pingMaxUs"] = maxUs;
    } else {
        j["pingAvgUs"] = nullptr;
        j["pingMaxUs"] = nullptr;
    }
}

// TCP's view of the link: {rttMs, rttVarMs, minRttMs, retransmits, lost, unacked}; null before
// the first answered heartbeat.
Json tcpJson(const std::optional<TcpInfoSample>& tcp) {
    if (!tcp) return nullptr;
    return Json{{"rttMs", micros(tcp->rttMs)},       {"rttVarMs", micros(tcp->rttVarMs)},
                {"minRttMs", micros(tcp->minRttMs)}, {"retransmits", tcp->retransmits},
                {"lost", tcp->lost},                 {"unacked", tcp->unacked}};
}

}  // namespace

std::string IsoTime(eng::clock::SystemTime t) {
    using namespace std::chrono;
    // floor goes towards the past even before 1970, where a plain cast would go towards zero. The
    // day is cut the same way, so the time of day left over is never negative.
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss clock{ms - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

Json EventJson(const LinkEvent& e, bool redact) {
    // The ordered object keeps its keys as they are inserted, so each case sets the type and the
    // time before anything else.
    Json j;
    switch (e.kind) {
        case LinkEvent::Kind::Log:
            j["type"] = "log";
            j["time"] = IsoTime(e.time);
            j["level"] = LogLevelName(e.level);
            j["text"] = text(e.text, redact);
            break;
        case LinkEvent::Kind::State:
            j["type"] = "state";
            j["time"] = IsoTime(e.time);
            j["state"] = LinkStateName(e.state);
            if (e.attempt > 0) j["attempt"] = e.attempt;
            if (!e.cause.empty()) j["cause"] = text(e.cause, redact);
            break;
        case LinkEvent::Kind::Heartbeat:
            j["type"] = "heartbeat";
            j["time"] = IsoTime(e.time);
            j["result"] = HeartbeatOutcomeName(e.outcome);
            j["id"] = e.heartId;
            // Only these two outcomes put out a round trip; for the others the key is absent
            // rather than null, unlike the ping's below.
            if (e.outcome == HeartbeatOutcome::Answered || e.outcome == HeartbeatOutcome::Late) j["ms"] = micros(e.ms);
            break;
        case LinkEvent::Kind::Ping:
            j["type"] = "ping";
            j["time"] = IsoTime(e.time);
            j["success"] = e.success;
            // A negative ms or us means that the figure is not known. The two are tested
            // separately, so a ping can carry whole milliseconds and a null us.
            if (e.ms >= 0) j["ms"] = static_cast<int64_t>(std::llround(e.ms));
            else j["ms"] = nullptr;
            if (e.us >= 0) j["us"] = e.us;
            else j["us"] = nullptr;
            j["status"] = text(e.status, redact);
            // Auto names no actual method, so it is written as null.
            if (e.method != PingMethod::Auto) j["method"] = Base::PingMethodName(e.method);
            else j["method"] = nullptr;
            break;
        case LinkEvent::Kind::Health:
            j["type"] = "health";
            j["time"] = IsoTime(e.time);
            j["health"] = LinkHealthName(e.health);
            j["noEchoSeconds"] = micros(e.noEchoSeconds);
            j["cause"] = e.cause;
            break;
    }
    return j;
}

std::string EventJsonLine(const LinkEvent& event, bool redact) { return dump(EventJson(event, redact), -1); }

Json SnapshotJson(const MonitorSnapshot& s, bool redact) {
    Json heartbeat = seriesJson(s.heartbeat);
    heartbeat["timedOut"] = s.heartbeatsTimedOut;
    heartbeat["late"] = s.heartbeatsLate;
    heartbeat["stale"] = s.heartbeatsStale;
    heartbeat["duplicate"] = s.heartbeatsDuplicate;
    heartbeat["timedOutInARow"] = s.heartbeatsTimedOutInARow;
    heartbeat["unstamped"] = s.heartbeatsUnstamped;
    // The median over the recent window of the server series, which stays 0 while that series is
    // empty.
    heartbeat["serverMs"] = micros(s.server.p50);

    Json ping = seriesJson(s.ping);
    ping["completed"] = s.pingsCompleted;
    ping["received"] = s.pingsReceived;
    ping["lossPercent"] = micros(s.pingLossPercent);
    ping["lossLastMinutePercent"] = micros(s.pingLossLastMinutePercent);
    ping["lastMinuteCount"] = s.pingsLastMinute;
    Json methods = Json::object();
    // Each method of the list gets its entry, even with zero probes, so the set of keys does not
    // depend on what was used.
    for (PingMethod m : Base::kPingFigureMethods) {
        const auto& f = s.PingFiguresOf(m);
        methods[Base::PingMethodName(m)] = Json{{"completed", f.completed}, {"received", f.received}};
    }
    ping["methods"] = std::move(methods);

    Json list = Json::array();
    for (const auto& o : s.outages) {
        Json item{{"time", IsoTime(o.start)}, {"cause", text(o.cause, redact)}};
        // An outage without a reconnect time is written as null, which keeps it apart from one
        // that ended after 0 seconds.
        if (o.reconnectSeconds) item["reconnectSeconds"] = micros(*o.reconnectSeconds);
        else item["reconnectSeconds"] = nullptr;
        list.push_back(std::move(item));
    }
    Json outages{{"count", s.outageCount},
                 {"reconnects", s.reconnectCount},
                 {"totalDowntimeSeconds", micros(s.totalDowntimeSeconds)},
                 {"longestDowntimeSeconds", micros(s.longestDowntimeSeconds)},
                 {"startupDowntimeSeconds", micros(s.startupDowntimeSeconds)},
                 {"list", std::move(list)}};
    Json connect{{"requests", s.connectRequests},
                 {"lastRequest", s.lastConnectRequest ? Json(IsoTime(*s.lastConnectRequest)) : Json(nullptr)},
                 {"everConnected", s.everConnected}};

    Json j;
    j["state"] = LinkStateName(s.state);
    j["health"] = LinkHealthName(s.health);
    j["heartbeat"] = std::move(heartbeat);
    j["tcp"] = tcpJson(s.tcp);
    j["ping"] = std::move(ping);
    j["outages"] = std::move(outages);
    j["connect"] = std::move(connect);
    // Only once measured: a console without a frame loop that drains its queue never measures it.
    if (s.clientDelay.count > 0) j["clientDelay"] = seriesJson(s.clientDelay);
    return j;
}

namespace {
Json& extraSections() {
    // Allocated once and never freed, so it stays usable while other static objects are destroyed
    // at exit. Nothing locks it, hence the main-thread rule of its callers.
    static auto* sections = new Json(Json::object());
    return *sections;
}
}  // namespace

// An existing key keeps its place in the order and only gets the new value; a new one goes to the
// end.
void SetStatsJsonSection(const std::string& key, Json value) { extraSections()[key] = std::move(value); }

std::string BuildStatsJson(bool redact) {
    Json j;
    ConsoleFigures c;
    const ConsoleFiguresSource source = consoleFiguresSource.load(std::memory_order_acquire);
    // Without a source the figures keep their defaults, and the document has the same keys as with
    // a console.
    if (source) source(c);
    j["pingSent"] = c.pingSent;
    j["pingCompleted"] = c.pingCompleted;
    j["pingReceived"] = c.pingReceived;
    j["pingStatus"] = text(c.pingStatus, redact);
    j["pingMethod"] = Base::PingMethodName(c.pingMethod);
    j["pingTotalMs"] = c.pingTotalMs;
    j["pingMaxMs"] = c.pingMaxMs;
    // Divides by the number of timed probes, which is counted apart from pingReceived.
    addPreciseRoundTrips(j, c.pingTimedCount, c.pingTotalUs, c.pingMaxUs);
    j["connectStatus"] = c.connectStatus;
    // The heartbeat figures over the whole run (answered and late round trips), from the same
    // snapshot as the monitor's section.
    const MonitorSnapshot snapshot = LinkMonitor::Get().Snapshot();
    const auto& hb = snapshot.heartbeat;
    // These figures are written unrounded, whereas the monitor's own heartbeat section has them to
    // the microsecond.
    j["heartbeat"] = {{"count", hb.count}, {"lastMs", hb.last}, {"minMs", hb.min}, {"meanMs", hb.mean}, {"maxMs", hb.max}};
    j["monitor"] = SnapshotJson(snapshot, redact);
    // Comes last, so the registered sections follow the monitor's. A section named like a key
    // above would take over that key's value.
    for (const auto& [key, value] : extraSections().items()) j[key] = value;
    return dump(j, 2) + "\n";
}

bool WriteStatsJson(const std::string& path, std::string* error, bool redact) {
    const std::string text = BuildStatsJson(redact);
    if (path == "-") {
        // Output to stdout is buffered, so a full disk or a closed pipe may show only on the
        // flush; both results count towards success.
        const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
        // errno may still be 0 after a failed write; EIO then gives the caller a real reason
        // instead of a text for success.
        if (!ok && error) *error = std::strerror(errno != 0 ? errno : EIO);
        return ok;
    }
    return WriteTextFile(path, text, error);
}

bool WriteTextFile(const std::string& path, const std::string& text, std::string* error) {
    return eng::files::WriteOutputFile(path, text, error);
}

}  // namespace Monitor
