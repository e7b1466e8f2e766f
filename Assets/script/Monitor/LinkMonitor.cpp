#include "Assets/script/Monitor/LinkMonitor.h"

#include <algorithm>
#include <mutex>

namespace Monitor {

const char* LinkStateName(LinkState state) {
    switch (state) {
        case LinkState::Idle: return "idle";
        case LinkState::Connecting: return "connecting";
        case LinkState::Connected: return "connected";
        case LinkState::Reconnecting: return "reconnecting";
        case LinkState::GaveUp: return "gave up";
        case LinkState::Closed: return "closed";
    }
    return "idle";
}

const char* HeartbeatOutcomeName(HeartbeatOutcome outcome) {
    switch (outcome) {
        case HeartbeatOutcome::Answered: return "answered";
        case HeartbeatOutcome::Late: return "late";
        case HeartbeatOutcome::TimedOut: return "timed out";
        case HeartbeatOutcome::Stale: return "stale";
    }
    return "answered";
}

const char* LogLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Log: return "log";
        case LogLevel::Warning: return "warning";
        case LogLevel::Error: return "error";
    }
    return "log";
}

namespace {

double secondsBetween(eng::clock::SystemTime from, eng::clock::SystemTime to) {
    return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

template <class T>
void pushBounded(std::deque<T>& q, T value, std::size_t limit) {
    q.push_back(std::move(value));
    while (q.size() > limit) q.pop_front();
}

}  // namespace

namespace {

// Everything Reset clears.
struct Record {
    LinkState linkState = LinkState::Idle;
    int32_t attempt = 0;
    std::string cause;
    std::optional<eng::clock::SystemTime> since;

    RoundTripSeries heartbeat;
    int64_t timedOut = 0, late = 0, stale = 0;
    int64_t unstamped = 0;
    std::optional<TcpInfoSample> tcp;
    RoundTripSeries server;

    RoundTripSeries ping;
    int64_t completed = 0, received = 0;
    std::deque<std::pair<eng::clock::SystemTime, bool>> recentPings;  // completion time, received

    std::deque<Outage> outages;
    bool outageOpen = false;  // the last outage has not ended
    int64_t outageCount = 0, reconnectCount = 0;
    double endedDowntime = 0, longestEnded = 0;

    std::deque<MonitorSnapshot::Point> heartbeatPoints, pingPoints;

    // The timeline: a ring of at most kMaxTimeline events, the oldest at `head` once it is full.
    // Slots are overwritten in place, so a full ring reuses its strings' storage.
    std::vector<LinkEvent> timeline;
    std::size_t head = 0;
    int64_t dropped = 0;

    // The slot for the next event: a new one while the ring grows, else the oldest (dropped).
    LinkEvent& nextSlot() {
        if (timeline.size() < LinkMonitor::kMaxTimeline) return timeline.emplace_back();
        LinkEvent& slot = timeline[head];
        head = (head + 1) % timeline.size();
        ++dropped;
        return slot;
    }

    void endOutage(eng::clock::SystemTime now, bool reconnected) {
        if (!outageOpen || outages.empty()) return;
        Outage& o = outages.back();
        const double down = secondsBetween(o.start, now);
        if (reconnected) {
            o.reconnectSeconds = down;
            ++reconnectCount;
        }
        o.ended = now;
        endedDowntime += down;
        longestEnded = std::max(longestEnded, down);
        outageOpen = false;
    }

    void setState(LinkState next, int32_t nextAttempt, std::string why, eng::clock::SystemTime now) {
        if (next == LinkState::Connected) endOutage(now, true);
        else if (next == LinkState::GaveUp || next == LinkState::Closed) endOutage(now, false);
        linkState = next;
        attempt = nextAttempt;
        cause = std::move(why);
        since = now;
    }

    void pruneRecentPings(eng::clock::SystemTime now) {
        while (!recentPings.empty() && now - recentPings.front().first > LinkMonitor::kLossWindow) recentPings.pop_front();
    }
};

}  // namespace

struct LinkMonitor::State : Record {
    std::mutex mutex;
    std::vector<Listener> listeners;
};

LinkMonitor& LinkMonitor::Get() {
    static auto* monitor = new LinkMonitor();
    return *monitor;
}

LinkMonitor::State& LinkMonitor::state() const {
    static auto* s = new State();
    return *s;
}

void LinkMonitor::record(LinkEvent event) {
    // Called with the lock held.
    State& s = state();
    LinkEvent& slot = s.nextSlot();
    slot = std::move(event);
    for (const auto& listener : s.listeners) listener(slot);
}

void LinkMonitor::RecordState(LinkState next, int32_t attempt, std::string cause) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto now = eng::clock::UtcNow();
    LinkEvent e;
    e.kind = LinkEvent::Kind::State;
    e.time = now;
    e.state = next;
    e.attempt = attempt;
    e.cause = cause;
    s.setState(next, attempt, std::move(cause), now);
    record(std::move(e));
}

void LinkMonitor::RecordDrop(std::string cause, LinkState next) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto now = eng::clock::UtcNow();
    if (!s.outageOpen) {
        Outage o;
        o.start = now;
        o.cause = cause;
        pushBounded(s.outages, std::move(o), kMaxOutages);
        s.outageOpen = true;
        ++s.outageCount;
    }
    LinkEvent e;
    e.kind = LinkEvent::Kind::State;
    e.time = now;
    e.state = next;
    e.cause = cause;
    s.setState(next, 0, std::move(cause), now);
    record(std::move(e));
}

void LinkMonitor::RecordHeartbeat(HeartbeatOutcome outcome, int32_t heartId, double ms) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto now = eng::clock::UtcNow();
    switch (outcome) {
        case HeartbeatOutcome::Late:
            ++s.late;
            [[fallthrough]];
        case HeartbeatOutcome::Answered:
            s.heartbeat.Add(ms);
            pushBounded(s.heartbeatPoints, MonitorSnapshot::Point{now, ms}, kMaxGraphPoints);
            break;
        case HeartbeatOutcome::TimedOut:
            ++s.timedOut;
            ms = 0;
            pushBounded(s.heartbeatPoints, MonitorSnapshot::Point{now, -1}, kMaxGraphPoints);
            break;
        case HeartbeatOutcome::Stale:
            ++s.stale;
            ms = 0;
            break;
    }
    LinkEvent e;
    e.kind = LinkEvent::Kind::Heartbeat;
    e.time = now;
    e.outcome = outcome;
    e.heartId = heartId;
    e.ms = ms;
    record(std::move(e));
}

void LinkMonitor::RecordHeartbeatStamps(bool stamped, std::optional<TcpInfoSample> tcp, std::optional<double> serverMs) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!stamped) ++s.unstamped;
    if (tcp) s.tcp = tcp;
    if (serverMs) s.server.Add(*serverMs);
}

void LinkMonitor::RecordPing(bool success, int64_t roundtripMs, std::string status) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto now = eng::clock::UtcNow();
    ++s.completed;
    const bool timed = success && roundtripMs >= 0;
    if (success) ++s.received;
    if (timed) s.ping.Add(static_cast<double>(roundtripMs));
    s.recentPings.emplace_back(now, success);
    s.pruneRecentPings(now);
    pushBounded(s.pingPoints, MonitorSnapshot::Point{now, success ? (timed ? static_cast<double>(roundtripMs) : 0.0) : -1.0},
                kMaxGraphPoints);
    LinkEvent e;
    e.kind = LinkEvent::Kind::Ping;
    e.time = now;
    e.success = success;
    e.ms = timed ? static_cast<double>(roundtripMs) : -1;
    e.status = std::move(status);
    record(std::move(e));
}

void LinkMonitor::RecordLogLine(LogLevel level, std::string_view stamped) {
    RecordLogLine(level, stamped, eng::clock::UtcNow());
}

void LinkMonitor::RecordLogLine(LogLevel level, std::string_view stamped, eng::clock::SystemTime now) {
    // The busiest report: written into its slot in place, reusing the slot's storage.
    State& s = state();
    std::lock_guard lock(s.mutex);
    LinkEvent& e = s.nextSlot();
    e.kind = LinkEvent::Kind::Log;
    e.time = now;
    e.level = level;
    e.text.assign(stamped);
    e.state = LinkState::Idle;
    e.attempt = 0;
    e.cause.clear();
    e.outcome = HeartbeatOutcome::Answered;
    e.heartId = 0;
    e.ms = 0;
    e.success = false;
    e.status.clear();
    for (const auto& listener : s.listeners) listener(e);
}

MonitorSnapshot LinkMonitor::Snapshot() const {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto now = eng::clock::UtcNow();
    MonitorSnapshot out;
    out.state = s.linkState;
    out.attempt = s.attempt;
    out.stateCause = s.cause;
    out.stateSince = s.since;

    out.heartbeat = s.heartbeat.Get();
    out.heartbeatsTimedOut = s.timedOut;
    out.heartbeatsLate = s.late;
    out.heartbeatsStale = s.stale;
    out.heartbeatsUnstamped = s.unstamped;
    out.tcp = s.tcp;
    out.server = s.server.Get();

    out.ping = s.ping.Get();
    out.pingsCompleted = s.completed;
    out.pingsReceived = s.received;
    out.pingLossPercent = s.completed > 0 ? static_cast<double>(s.completed - s.received) * 100.0 / static_cast<double>(s.completed) : 0;
    s.pruneRecentPings(now);
    int64_t lostRecent = 0;
    for (const auto& [at, ok] : s.recentPings)
        if (!ok) ++lostRecent;
    out.pingsLastMinute = static_cast<int64_t>(s.recentPings.size());
    out.pingLossLastMinutePercent =
        out.pingsLastMinute > 0 ? static_cast<double>(lostRecent) * 100.0 / static_cast<double>(out.pingsLastMinute) : 0;

    out.outages.assign(s.outages.begin(), s.outages.end());
    out.outageCount = s.outageCount;
    out.reconnectCount = s.reconnectCount;
    out.totalDowntimeSeconds = s.endedDowntime;
    out.longestDowntimeSeconds = s.longestEnded;
    if (s.outageOpen && !s.outages.empty()) {
        const double current = secondsBetween(s.outages.back().start, now);
        out.totalDowntimeSeconds += current;
        out.longestDowntimeSeconds = std::max(out.longestDowntimeSeconds, current);
    }

    out.heartbeatPoints.assign(s.heartbeatPoints.begin(), s.heartbeatPoints.end());
    out.pingPoints.assign(s.pingPoints.begin(), s.pingPoints.end());
    return out;
}

std::vector<LinkEvent> LinkMonitor::Timeline(int64_t* dropped) const {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (dropped) *dropped = s.dropped;
    std::vector<LinkEvent> out;
    out.reserve(s.timeline.size());
    for (std::size_t i = 0; i < s.timeline.size(); ++i) out.push_back(s.timeline[(s.head + i) % s.timeline.size()]);
    return out;
}

void LinkMonitor::AddListener(Listener listener) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.listeners.push_back(std::move(listener));
}

void LinkMonitor::Reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    static_cast<Record&>(s) = Record{};
}

}  // namespace Monitor
