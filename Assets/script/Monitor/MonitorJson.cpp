#include "Assets/script/Monitor/MonitorJson.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Assets/script/Debuger.h"
#include "Assets/script/Net/HeartbeatStats.h"

namespace Monitor {
namespace {

using Json = nlohmann::ordered_json;

// Milliseconds to the microsecond: enough for a loopback round trip, short to read.
double micros(double ms) { return std::round(ms * 1000.0) / 1000.0; }

std::string text(const std::string& s, bool redact) { return redact ? Base::Debuger::sanitizeDebugUiText(s) : s; }

std::string dump(const Json& j, int indent) { return j.dump(indent, ' ', false, Json::error_handler_t::replace); }

Json seriesJson(const RoundTripSeries::Summary& s) {
    return Json{{"count", s.count},      {"last", micros(s.last)}, {"min", micros(s.min)},
                {"mean", micros(s.mean)}, {"max", micros(s.max)},   {"mdev", micros(s.mdev)},
                {"smoothed", micros(s.smoothed)}, {"jitter", micros(s.jitter)}, {"p50", micros(s.p50)},
                {"p95", micros(s.p95)},  {"p99", micros(s.p99)}};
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
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss clock{ms - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

Json EventJson(const LinkEvent& e, bool redact) {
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
            if (e.outcome == HeartbeatOutcome::Answered || e.outcome == HeartbeatOutcome::Late) j["ms"] = micros(e.ms);
            break;
        case LinkEvent::Kind::Ping:
            j["type"] = "ping";
            j["time"] = IsoTime(e.time);
            j["success"] = e.success;
            if (e.ms >= 0) j["ms"] = static_cast<int64_t>(std::llround(e.ms));
            else j["ms"] = nullptr;
            j["status"] = text(e.status, redact);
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
    heartbeat["unstamped"] = s.heartbeatsUnstamped;
    heartbeat["serverMs"] = micros(s.server.p50);

    Json ping = seriesJson(s.ping);
    ping["completed"] = s.pingsCompleted;
    ping["received"] = s.pingsReceived;
    ping["lossPercent"] = micros(s.pingLossPercent);
    ping["lossLastMinutePercent"] = micros(s.pingLossLastMinutePercent);
    ping["lastMinuteCount"] = s.pingsLastMinute;

    Json list = Json::array();
    for (const auto& o : s.outages) {
        Json item{{"time", IsoTime(o.start)}, {"cause", text(o.cause, redact)}};
        if (o.reconnectSeconds) item["reconnectSeconds"] = micros(*o.reconnectSeconds);
        else item["reconnectSeconds"] = nullptr;
        list.push_back(std::move(item));
    }
    Json outages{{"count", s.outageCount},
                 {"reconnects", s.reconnectCount},
                 {"totalDowntimeSeconds", micros(s.totalDowntimeSeconds)},
                 {"longestDowntimeSeconds", micros(s.longestDowntimeSeconds)},
                 {"list", std::move(list)}};

    Json j;
    j["state"] = LinkStateName(s.state);
    j["heartbeat"] = std::move(heartbeat);
    j["tcp"] = tcpJson(s.tcp);
    j["ping"] = std::move(ping);
    j["outages"] = std::move(outages);
    return j;
}

std::string BuildStatsJson(bool redact) {
    Json j;
    auto inst = Base::Debuger::Instance();
    if (inst) {
        std::lock_guard lock(inst->pingStatsLock);
        j["pingSent"] = inst->pingSent;
        j["pingCompleted"] = inst->pingCompleted;
        j["pingReceived"] = inst->pingReceived;
        j["pingStatus"] = text(inst->pingStatus, redact);
        j["pingTotalMs"] = inst->pingTotalMs;
        j["pingMaxMs"] = inst->pingMaxMs;
    } else {
        j["pingSent"] = 0;
        j["pingCompleted"] = 0;
        j["pingReceived"] = 0;
        j["pingStatus"] = "Ping: idle";
        j["pingTotalMs"] = 0;
        j["pingMaxMs"] = 0;
    }
    j["connectStatus"] = inst ? inst->connectStatus : std::string("Not Connected");
    const auto hb = HeartbeatStats::Get();
    j["heartbeat"] = {{"count", hb.count}, {"lastMs", hb.lastMs}, {"minMs", hb.minMs}, {"meanMs", hb.meanMs}, {"maxMs", hb.maxMs}};
    j["monitor"] = SnapshotJson(LinkMonitor::Get().Snapshot(), redact);
    return dump(j, 2) + "\n";
}

bool WriteStatsJson(const std::string& path, std::string* error, bool redact) {
    return WriteTextFile(path, BuildStatsJson(redact), error);
}

bool WriteTextFile(const std::string& path, const std::string& text, std::string* error) {
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    bool ok = f != nullptr;
    int err = ok ? 0 : errno;
    if (ok) {
        ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        if (!ok) err = errno;
        if (std::fclose(f) != 0 && ok) {
            ok = false;
            err = errno;
        }
    }
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        if (error) *error = std::strerror(err != 0 ? err : EIO);
        std::remove(tmp.c_str());
    }
    return ok;
}

}  // namespace Monitor
