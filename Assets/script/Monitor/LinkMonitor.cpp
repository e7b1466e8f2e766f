/*
 * Keeps the link's record in one State behind one mutex. A report takes the lock, updates the
 * counters, series and graph points, and, if it has an event, stores that in the timeline ring and
 * hands it to the listeners before the lock is released. Health events are not reported from
 * outside: they are worked out from heartbeats and state changes and recorded right after the
 * event that caused them. Snapshot and Timeline copy the data out under the same lock, so a reader
 * sees no half-made update.
 */
#include "Assets/script/Monitor/LinkMonitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "Assets/script/DebugerLog.h"
#include "Engine/core/frame_loop.hpp"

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
    // The switch has no default, so a compiler can warn when an enumerator is added without a
    // name. This return is for values outside the enum.
    return "idle";
}

const char* HeartbeatOutcomeName(HeartbeatOutcome outcome) {
    switch (outcome) {
        case HeartbeatOutcome::Answered: return "answered";
        case HeartbeatOutcome::Late: return "late";
        case HeartbeatOutcome::TimedOut: return "timed out";
        case HeartbeatOutcome::Stale: return "stale";
        case HeartbeatOutcome::Duplicate: return "duplicate";
    }
    return "answered";
}

const char* LinkHealthName(LinkHealth health) {
    switch (health) {
        case LinkHealth::Ok: return "ok";
        case LinkHealth::Unresponsive: return "unresponsive";
    }
    return "ok";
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
    // When `to` lies before `from`, as after the wall clock was set back, the span counts as 0 and
    // cannot reduce a downtime sum.
    return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

// Keeps the newest `limit` entries: with a limit of 600, the 601st push removes the first.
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
    // When the current state was reported. A report that repeats the same state sets it anew.
    std::optional<eng::clock::SystemTime> since;

    RoundTripSeries heartbeat;
    int64_t timedOut = 0, late = 0, stale = 0, duplicate = 0;
    RoundTripHistogram heartbeatHistogram;

    LinkHealth health = LinkHealth::Ok;
    // Set back by an answered or late heartbeat and by each state report; stale and duplicate
    // echoes leave it as it is.
    int64_t timedOutInARow = 0;
    std::optional<eng::clock::SystemTime> lastEcho;  // the last answered echo of this connection
    int64_t unstamped = 0;
    std::optional<TcpInfoSample> tcp;
    RoundTripSeries server;

    RoundTripSeries clientDelay;
    RoundTripHistogram clientDelayHistogram;

    RoundTripSeries ping;
    int64_t completed = 0, received = 0;
    std::deque<std::pair<eng::clock::SystemTime, bool>> recentPings;  // completion time, received
    RoundTripHistogram pingHistogram;
    MonitorSnapshot::PingMethodFigures pingSystem, pingEngine;

    std::deque<Outage> outages;
    bool outageOpen = false;  // the last outage has not ended
    int64_t outageCount = 0, reconnectCount = 0;
    // Ended outages only. Snapshot adds the one still open to its own copy, so these sums change
    // just once per outage, in endOutage.
    double endedDowntime = 0, longestEnded = 0;

    int64_t connectRequests = 0;
    std::optional<eng::clock::SystemTime> firstRequest, lastRequest;  // or the first connecting state
    std::optional<eng::clock::SystemTime> firstConnected;
    bool startupFailed = false;  // the link gave up or was closed before it was ever connected

    std::deque<MonitorSnapshot::Point> heartbeatPoints, pingPoints;
    std::array<int64_t, 3> logLines{};

    // The timeline: a ring of at most kMaxTimeline events, the oldest at `head` once it is full.
    // Slots are overwritten in place, so a full ring reuses its strings' storage.
    std::vector<LinkEvent> timeline;
    // Stays 0 while the ring grows, so the oldest event is at index 0 until the first overwrite.
    std::size_t head = 0;
    int64_t dropped = 0;

    // The slot for the next event: a new one while the ring grows, else the oldest (dropped).
    LinkEvent& nextSlot() {
        // The reference holds only until the next call, since emplace_back may move the vector. A
        // reused slot still carries the old event's fields, so the caller must overwrite them all.
        if (timeline.size() < LinkMonitor::kMaxTimeline) return timeline.emplace_back();
        LinkEvent& slot = timeline[head];
        // Wraps round: in a ring of 20000, head goes from 19999 back to 0.
        head = (head + 1) % timeline.size();
        ++dropped;
        return slot;
    }

    // The link is connected again: the open outage ends with a reconnect.
    void endOutage(eng::clock::SystemTime now) {
        // The first connect and a repeated Connected come here with no outage open and must not
        // count as reconnects.
        if (!outageOpen || outages.empty()) return;
        // The open outage is the last one in the list: RecordDrop adds no other while it is open,
        // and trimming takes from the front.
        Outage& o = outages.back();
        const double down = secondsBetween(o.start, now);
        o.reconnectSeconds = down;
        ++reconnectCount;
        endedDowntime += down;
        longestEnded = std::max(longestEnded, down);
        outageOpen = false;
    }

    // The start-up downtime up to `now` (see MonitorSnapshot::startupDowntimeSeconds).
    double startupDowntime(eng::clock::SystemTime now) const {
        // Example: a first request at 10 s that fails and a first connect at 25 s give 15 s from
        // then on. Before that connect the figure grows with `now`.
        if (!startupFailed || !firstRequest) return 0;
        return secondsBetween(*firstRequest, firstConnected.value_or(now));
    }

    // Enters a state and settles what hangs on it: an open outage, the first connect, a failed
    // start. Call healthAfterState first, because the silence it measures may start at the old
    // `since`, which is overwritten here.
    void setState(LinkState next, int32_t nextAttempt, std::string why, eng::clock::SystemTime now) {
        // Whichever comes first, a connect request or a connecting state, fixes this time; later
        // ones leave it.
        if (!firstRequest && (next == LinkState::Connecting || next == LinkState::Reconnecting)) firstRequest = now;
        if (next == LinkState::Connected) {
            endOutage(now);
            if (!firstConnected) firstConnected = now;
        } else if ((next == LinkState::GaveUp || next == LinkState::Closed) && !firstConnected && firstRequest) {
            // Stays set after a later connect, so the start-up downtime remains in the totals. A
            // close with no request before it does not get here, as there is no time to count
            // from.
            startupFailed = true;
        }
        linkState = next;
        attempt = nextAttempt;
        cause = std::move(why);
        since = now;
    }

    // Since when no echo was answered: the last answered echo, else the connect.
    std::optional<eng::clock::SystemTime> noEchoSince() const {
        // Each state report clears lastEcho, so an echo found here came after the latest one.
        if (lastEcho) return lastEcho;
        if (linkState == LinkState::Connected) return since;
        return std::nullopt;
    }

    // Call it while lastEcho and the state are still the old ones, because the silence is measured
    // from them: a last echo at 5 s and a new one at 45 s give noEchoSeconds 40.
    LinkEvent healthEvent(LinkHealth next, eng::clock::SystemTime now, std::string why) const {
        LinkEvent e;
        e.kind = LinkEvent::Kind::Health;
        e.time = now;
        e.health = next;
        e.cause = std::move(why);
        const auto from = noEchoSince();
        e.noEchoSeconds = from ? secondsBetween(*from, now) : 0;
        return e;
    }

    // A heartbeat's effect on the health figure; the health event when the figure changed.
    std::optional<LinkEvent> healthAfterHeartbeat(HeartbeatOutcome outcome, eng::clock::SystemTime now) {
        switch (outcome) {
            case HeartbeatOutcome::Answered:
            case HeartbeatOutcome::Late: {
                std::optional<LinkEvent> e;
                // Built before lastEcho moves to `now`; afterwards the silence would come out as
                // 0.
                if (health == LinkHealth::Unresponsive) e = healthEvent(LinkHealth::Ok, now, "heartbeat answered");
                health = LinkHealth::Ok;
                timedOutInARow = 0;
                lastEcho = now;
                return e;
            }
            case HeartbeatOutcome::TimedOut:
                ++timedOutInARow;
                // With a threshold of 3, the first and second time-outs only count, the third
                // changes the figure and gives the event, and a fourth counts without a further
                // event.
                if (health == LinkHealth::Unresponsive || timedOutInARow < LinkMonitor::kUnresponsiveAfterTimeouts)
                    return std::nullopt;
                health = LinkHealth::Unresponsive;
                return healthEvent(LinkHealth::Unresponsive, now,
                                   fmt::format("{} heartbeats timed out in a row", timedOutInARow));
            case HeartbeatOutcome::Stale:
                // An echo that came after its wait ended: the link is not answering in time.
                break;
            case HeartbeatOutcome::Duplicate:
                // The gateway said the same thing twice: it tells nothing about the link's health.
                break;
        }
        return std::nullopt;
    }

    // A change of the link's state starts the figure afresh (call before setState); the health
    // event when an unresponsive figure ends with it.
    std::optional<LinkEvent> healthAfterState(LinkState next, eng::clock::SystemTime now) {
        // As with an answered heartbeat, the event is built before lastEcho is cleared, or the
        // length of the silence would be lost.
        std::optional<LinkEvent> e;
        if (health == LinkHealth::Unresponsive)
            e = healthEvent(LinkHealth::Ok, now, std::string("link ") + LinkStateName(next));
        health = LinkHealth::Ok;
        timedOutInARow = 0;
        lastEcho.reset();
        return e;
    }

    // Entries stand in order of completion, so the loop can stop at the first one inside the
    // window. A probe exactly 60 s old is kept.
    void pruneRecentPings(eng::clock::SystemTime now) {
        while (!recentPings.empty() && now - recentPings.front().first > LinkMonitor::kLossWindow) recentPings.pop_front();
    }
};

}  // namespace

// The mutex guards all of this, the inherited Record included. Whatever must outlive a Reset
// belongs here and not in Record.
struct LinkMonitor::State : Record {
    std::mutex mutex;
    std::vector<Listener> listeners;
    std::vector<double> roundTripBoundsMs;  // SetRoundTripBuckets's; empty: the default

    // Puts empty histograms in place of the old ones, so their counts are lost, while the series
    // keep theirs. Call it with the lock held.
    void applyRoundTripBounds() {
        heartbeatHistogram = RoundTripHistogram(roundTripBoundsMs);
        pingHistogram = RoundTripHistogram(roundTripBoundsMs);
        pingSystem.histogram = RoundTripHistogram(roundTripBoundsMs);
        pingEngine.histogram = RoundTripHistogram(roundTripBoundsMs);
    }
};

namespace {

// The link's events, recorded as the monitor's own reports.
class LinkRecorder final : public Base::Net::LinkEvents {
public:
    void OnState(LinkState state, int32_t attempt, std::string cause) override {
        LinkMonitor::Get().RecordState(state, attempt, std::move(cause));
    }
    void OnDrop(std::string cause, LinkState next) override { LinkMonitor::Get().RecordDrop(std::move(cause), next); }
    void OnHeartbeat(HeartbeatOutcome outcome, int32_t heartId, double ms) override {
        LinkMonitor::Get().RecordHeartbeat(outcome, heartId, ms);
    }
    void OnHeartbeatStamps(bool stamped, std::optional<TcpInfoSample> tcp, std::optional<double> serverMs) override {
        LinkMonitor::Get().RecordHeartbeatStamps(stamped, tcp, serverMs);
    }
    void OnClientDelay(double ms) override { LinkMonitor::Get().RecordClientDelay(ms); }
};

}  // namespace

void LinkMonitor::SubscribeToLink() {
    // Never destroyed: threads may report during exit.
    static auto* recorder = new LinkRecorder();
    // The static is made once even with several callers, so a repeated call hands over the same
    // recorder and not a second one.
    Base::Net::LinkEvents::Subscribe(recorder);
}

void LinkMonitor::RecordLogLines() {
    Base::DebugerLog::timelineListener.store(
        [](const std::string& stamped, const eng::Color& color, eng::clock::SystemTime time) {
            // The level is told by the colour object's address, not its value: a line logged with
            // a copy of colorErr would be recorded as a plain log line.
            const LogLevel level = &color == &Base::DebugerLog::colorErr   ? LogLevel::Error
                                   : &color == &Base::DebugerLog::colorWrn ? LogLevel::Warning
                                                                          : LogLevel::Log;
            LinkMonitor::Get().RecordLogLine(level, stamped, time);
        },
        std::memory_order_release);
}

// Built on first use, so it is ready for lines that are logged before main(), whatever the order
// of static initialisation.
LinkMonitor& LinkMonitor::Get() {
    static auto* monitor = new LinkMonitor();
    return *monitor;
}

// Const, yet it gives out a writable State: readers have to lock the mutex, and Snapshot also
// prunes old pings.
LinkMonitor::State& LinkMonitor::state() const {
    static auto* s = new State();
    return *s;
}

void LinkMonitor::record(LinkEvent event) {
    // Called with the lock held.
    State& s = state();
    // Listeners get the stored slot itself, so their reference is good only during the call; a
    // later event may move or overwrite it. A listener that reported back would lock the same
    // mutex again.
    LinkEvent& slot = s.nextSlot();
    slot = std::move(event);
    for (const auto& listener : s.listeners) listener(slot);
    // What a frame reads of the link changed (the components that follow its state, the strip):
    // a loop that runs frames on demand runs one.
    eng::frame::Request();
}

void LinkMonitor::RecordState(LinkState next, int32_t attempt, std::string cause) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Taken under the lock, so the events' times follow the order of recording as long as the
    // clock is not set back.
    const auto now = eng::clock::UtcNow();
    LinkEvent e;
    e.kind = LinkEvent::Kind::State;
    e.time = now;
    e.state = next;
    e.attempt = attempt;
    e.cause = cause;
    // Worked out before setState, while the old state and last echo still stand, but recorded
    // after the state event, so the timeline shows the cause before its effect.
    auto health = s.healthAfterState(next, now);
    s.setState(next, attempt, std::move(cause), now);
    record(std::move(e));
    if (health) record(std::move(*health));
}

void LinkMonitor::RecordDrop(std::string cause, LinkState next) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto now = eng::clock::UtcNow();
    // A further drop while the link is still down opens no second outage. The first start and
    // cause stay, so the downtime runs from the first loss.
    if (!s.outageOpen) {
        Outage o;
        o.start = now;
        o.cause = cause;
        pushBounded(s.outages, std::move(o), kMaxOutages);
        s.outageOpen = true;
        // Counts on when old outages are trimmed: after 1001 outages it says 1001 while the list
        // holds 1000.
        ++s.outageCount;
    }
    LinkEvent e;
    e.kind = LinkEvent::Kind::State;
    e.time = now;
    e.state = next;
    e.cause = cause;
    auto health = s.healthAfterState(next, now);
    s.setState(next, 0, std::move(cause), now);
    record(std::move(e));
    if (health) record(std::move(*health));
}

// Changes neither the state nor the timeline. The first request's time is kept because the
// start-up downtime is measured from it; only the last one moves.
void LinkMonitor::RecordConnectRequest() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto now = eng::clock::UtcNow();
    ++s.connectRequests;
    s.lastRequest = now;
    if (!s.firstRequest) s.firstRequest = now;
}

void LinkMonitor::RecordHeartbeat(HeartbeatOutcome outcome, int32_t heartId, double ms) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto now = eng::clock::UtcNow();
    switch (outcome) {
        // A late echo is still an answer: it is counted as late, then falls through so its round
        // trip enters the series, histogram and graph too.
        case HeartbeatOutcome::Late:
            ++s.late;
            [[fallthrough]];
        case HeartbeatOutcome::Answered:
            s.heartbeat.Add(ms);
            s.heartbeatHistogram.Add(ms);
            pushBounded(s.heartbeatPoints, MonitorSnapshot::Point{now, ms}, kMaxGraphPoints);
            break;
        case HeartbeatOutcome::TimedOut:
            ++s.timedOut;
            ms = 0;
            // The -1 marks a time-out among the graph's points. It goes into neither the series
            // nor the histogram, so those cover real round trips only.
            pushBounded(s.heartbeatPoints, MonitorSnapshot::Point{now, -1}, kMaxGraphPoints);
            break;
        case HeartbeatOutcome::Stale:
            ++s.stale;
            ms = 0;
            break;
        case HeartbeatOutcome::Duplicate:
            ++s.duplicate;
            ms = 0;
            break;
    }
    LinkEvent e;
    e.kind = LinkEvent::Kind::Heartbeat;
    e.time = now;
    e.outcome = outcome;
    e.heartId = heartId;
    e.ms = ms;
    // A third time-out in a row thus gives two events: the heartbeat first, then the change to
    // unresponsive.
    auto health = s.healthAfterHeartbeat(outcome, now);
    record(std::move(e));
    if (health) record(std::move(*health));
}

void LinkMonitor::RecordHeartbeatStamps(bool stamped, std::optional<TcpInfoSample> tcp, std::optional<double> serverMs) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!stamped) ++s.unstamped;
    // A heartbeat without a sample leaves the previous one in place instead of clearing it.
    if (tcp) s.tcp = tcp;
    if (serverMs) s.server.Add(*serverMs);
}

void LinkMonitor::RecordClientDelay(double ms) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.clientDelay.Add(ms);
    s.clientDelayHistogram.Add(ms);
}

void LinkMonitor::RecordPing(bool success, int64_t roundtripMs, std::string status, int64_t roundtripUs,
                             PingMethod method) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto now = eng::clock::UtcNow();
    ++s.completed;
    // A success with both figures negative counts as received but adds no round trip. With 30 µs
    // and 1 ms given, the statistics take 0.03 ms.
    const bool timed = success && (roundtripUs >= 0 || roundtripMs >= 0);
    // The statistics take the finer figure: whole milliseconds would make a 0.03 ms echo 1 ms.
    const double ms = !timed ? 0.0
                      : roundtripUs >= 0 ? static_cast<double>(roundtripUs) / 1000.0
                                         : static_cast<double>(roundtripMs);
    if (success) ++s.received;
    if (timed) {
        s.ping.Add(ms);
        s.pingHistogram.Add(ms);
    }
    if (method != PingMethod::Auto) {
        auto& byMethod = method == PingMethod::Engine ? s.pingEngine : s.pingSystem;
        ++byMethod.completed;
        if (success) ++byMethod.received;
        if (timed) byMethod.histogram.Add(ms);
    }
    // This list is limited by age and not by number. Pruning at each report keeps it from growing
    // when nobody takes a snapshot.
    s.recentPings.emplace_back(now, success);
    s.pruneRecentPings(now);
    // A received probe without a figure becomes a point at 0; a lost one becomes -1.
    pushBounded(s.pingPoints, MonitorSnapshot::Point{now, success ? ms : -1.0}, kMaxGraphPoints);
    LinkEvent e;
    e.kind = LinkEvent::Kind::Ping;
    e.time = now;
    e.success = success;
    // The event keeps the probe's own whole milliseconds, unlike the statistics: 30 µs reported as
    // 1 ms is stored as ms 1 and us 30.
    e.ms = success && roundtripMs >= 0 ? static_cast<double>(roundtripMs) : -1;
    e.us = success ? roundtripUs : -1;
    e.status = std::move(status);
    e.method = method;
    record(std::move(e));
}

void LinkMonitor::RecordLogLine(LogLevel level, std::string_view stamped) {
    RecordLogLine(level, stamped, eng::clock::UtcNow());
}

void LinkMonitor::RecordLogLine(LogLevel level, std::string_view stamped, eng::clock::SystemTime now) {
    // The busiest report: written into its slot in place, reusing the slot's storage.
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The level is the index (Log 0, Warning 1, Error 2), so a further level needs a larger array
    // here and in MonitorSnapshot.
    ++s.logLines[static_cast<std::size_t>(level)];
    LinkEvent& e = s.nextSlot();
    e.kind = LinkEvent::Kind::Log;
    e.time = now;
    e.level = level;
    e.text.assign(stamped);
    // The slot may hold an older event of another kind, so the fields a log line does not use go
    // back to their defaults. A field added to LinkEvent must be reset here as well.
    e.state = LinkState::Idle;
    e.attempt = 0;
    e.cause.clear();
    e.outcome = HeartbeatOutcome::Answered;
    e.heartId = 0;
    e.ms = 0;
    e.success = false;
    e.status.clear();
    e.us = -1;
    e.method = PingMethod::Auto;
    e.health = LinkHealth::Ok;
    e.noEchoSeconds = 0;
    // Unlike record(), this requests no frame: a log line alone does not wake a loop that runs
    // frames on demand.
    for (const auto& listener : s.listeners) listener(e);
}

MonitorSnapshot LinkMonitor::Snapshot() const {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // One time serves the whole snapshot, so the open outage, the start-up downtime and the loss
    // window all end at the same moment.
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
    out.heartbeatsDuplicate = s.duplicate;
    out.health = s.health;
    out.heartbeatsTimedOutInARow = s.timedOutInARow;
    out.noEchoSince = s.noEchoSince();
    out.heartbeatHistogram = s.heartbeatHistogram;
    out.heartbeatsUnstamped = s.unstamped;
    out.tcp = s.tcp;
    out.server = s.server.Get();

    out.clientDelay = s.clientDelay.Get();
    out.clientDelayHistogram = s.clientDelayHistogram;
    out.ping = s.ping.Get();
    out.pingsCompleted = s.completed;
    out.pingsReceived = s.received;
    out.pingHistogram = s.pingHistogram;
    out.pingSystem = s.pingSystem;
    out.pingEngine = s.pingEngine;
    // With 10 completed and 8 received this is 20; with none completed it is 0, which avoids a
    // division by zero.
    out.pingLossPercent = s.completed > 0 ? static_cast<double>(s.completed - s.received) * 100.0 / static_cast<double>(s.completed) : 0;
    // Needed here as well: when no new probes complete, nothing else would remove those that have
    // left the window.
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
    // Added to the copy only: 30 s of ended outages and 12 s of an open one show 42, while the
    // stored sum stays at 30 until the link is back.
    if (s.outageOpen && !s.outages.empty()) {
        const double current = secondsBetween(s.outages.back().start, now);
        out.totalDowntimeSeconds += current;
        out.longestDowntimeSeconds = std::max(out.longestDowntimeSeconds, current);
    }
    out.connectRequests = s.connectRequests;
    out.firstConnectRequest = s.firstRequest;
    out.lastConnectRequest = s.lastRequest;
    out.everConnected = s.firstConnected.has_value();
    out.startupDowntimeSeconds = s.startupDowntime(now);
    // The start-up downtime is not in `outages`, so the total can be more than the sum of that
    // list.
    out.totalDowntimeSeconds += out.startupDowntimeSeconds;
    out.longestDowntimeSeconds = std::max(out.longestDowntimeSeconds, out.startupDowntimeSeconds);

    out.heartbeatPoints.assign(s.heartbeatPoints.begin(), s.heartbeatPoints.end());
    out.pingPoints.assign(s.pingPoints.begin(), s.pingPoints.end());
    out.logLines = s.logLines;
    return out;
}

LinkState LinkMonitor::CurrentState() const {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.linkState;
}

int64_t LinkMonitor::ConnectRequests() const {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.connectRequests;
}

std::vector<LinkEvent> LinkMonitor::Timeline(int64_t* dropped) const {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (dropped) *dropped = s.dropped;
    std::vector<LinkEvent> out;
    out.reserve(s.timeline.size());
    // Starts at the oldest event and wraps: five slots with head 2 are read as 2, 3, 4, 0, 1. An
    // empty ring does not enter the loop, so there is no modulo by zero.
    for (std::size_t i = 0; i < s.timeline.size(); ++i) out.push_back(s.timeline[(s.head + i) % s.timeline.size()]);
    return out;
}

// A new listener hears later events only; those already in the timeline are not replayed.
void LinkMonitor::AddListener(Listener listener) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.listeners.push_back(std::move(listener));
}

void LinkMonitor::Reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Assigns just the Record part, so the mutex held here, the listeners and the bucket bounds
    // are untouched. A field added to Record is cleared without further code.
    static_cast<Record&>(s) = Record{};
    // The new Record has histograms with the default bounds, so the configured ones must be
    // applied again.
    s.applyRoundTripBounds();
}

void LinkMonitor::SetRoundTripBuckets(std::vector<double> boundsMs) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Kept for Reset, and applied under the same lock, so no round trip can be counted between the
    // two steps.
    s.roundTripBoundsMs = std::move(boundsMs);
    s.applyRoundTripBounds();
}

}  // namespace Monitor
