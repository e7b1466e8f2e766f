#pragma once
// The link monitor: a process-wide record of what happened on the gateway link — connection
// states, heartbeat results, ping results and the console's lines — with the statistics the
// status strip, the monitor window, the stats export and the event stream show.
//
// The ping loop reports into it (any thread), the log core through its timeline listener (set
// before main(): RecordLogLines), the channel and the socket through the link's events once
// SubscribeToLink has run at start-up; readers take a consistent snapshot. Events are also kept
// in a bounded timeline and handed to the listeners, in the order they were recorded.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Assets/script/Monitor/LinkStats.h"
#include "Assets/script/PingMethod.h"
#include "Assets/script/Net/LinkEvents.h"
#include "Assets/script/Net/TcpInfo.h"
#include "Engine/core/clock.hpp"

namespace Monitor {

// The link's own states and heartbeat outcomes, as the network layer reports them.
using LinkState = Base::Net::LinkState;
// "idle", "connecting", "connected", "reconnecting", "gave up", "closed"
const char* LinkStateName(LinkState state);

using HeartbeatOutcome = Base::Net::HeartbeatOutcome;
// "answered", "late", "timed out", "stale", "duplicate"
const char* HeartbeatOutcomeName(HeartbeatOutcome outcome);

// The link's health while connected: unresponsive after kUnresponsiveAfterTimeouts heartbeats in
// a row timed out, ok again with the next answered one (or when the link's state changes: a new
// connection starts afresh). The channel does not act on it; it is shown only.
enum class LinkHealth { Ok, Unresponsive };
// "ok", "unresponsive"
const char* LinkHealthName(LinkHealth health);

// The way a ping's figure came (System or Engine; Auto: not known).
using PingMethod = Base::PingMethod;

enum class LogLevel { Log, Warning, Error };
// "log", "warning", "error"
const char* LogLevelName(LogLevel level);

// One recorded event. Only the fields of its kind are meaningful.
struct LinkEvent {
    enum class Kind { Log, State, Heartbeat, Ping, Health };
    Kind kind = Kind::Log;
    eng::clock::SystemTime time{};

    // Log: the stamped line as queued ("[HH:mm:ss.fff] text") and its level.
    LogLevel level = LogLevel::Log;
    std::string text;

    // State: the new state, the attempt number (connecting, reconnecting; 0 otherwise), and
    // why (a drop's cause, a failure's reason; may be empty). Health: why it changed, in cause.
    LinkState state = LinkState::Idle;
    int32_t attempt = 0;
    std::string cause;

    // Heartbeat: the outcome, the heart id and the round trip (answered and late; else 0).
    HeartbeatOutcome outcome = HeartbeatOutcome::Answered;
    int32_t heartId = 0;
    double ms = 0;

    // Ping: success, the round trip (ms above, whole milliseconds; -1 when none is known), the
    // same to the microsecond (us; -1 when the probe knew only whole milliseconds, or nothing),
    // the probe's status and the method that gave the outcome (Auto: not known).
    bool success = false;
    std::string status;
    int64_t us = -1;
    PingMethod method = PingMethod::Auto;

    // Health: the new figure, and the seconds without an answered echo: up to now when the link
    // became unresponsive, the whole silence when it is ok again. The time the silence is
    // counted from is the last answered echo, or the link's connect when none was answered.
    LinkHealth health = LinkHealth::Ok;
    double noEchoSeconds = 0;
};

// One loss of the link after it was connected. It stays open through every state (reconnecting,
// gave up, closed, new connect requests) until the link is connected again.
struct Outage {
    eng::clock::SystemTime start{};
    std::string cause;
    // Seconds from the drop to the next connected state; none while still down.
    std::optional<double> reconnectSeconds;
};

struct MonitorSnapshot {
    LinkState state = LinkState::Idle;
    int32_t attempt = 0;
    std::string stateCause;
    std::optional<eng::clock::SystemTime> stateSince;

    RoundTripSeries::Summary heartbeat;
    int64_t heartbeatsTimedOut = 0, heartbeatsLate = 0, heartbeatsStale = 0;
    int64_t heartbeatsDuplicate = 0;  // further echoes of an answered heart id
    RoundTripHistogram heartbeatHistogram;  // every round trip of the heartbeat series

    // The health figure (see LinkHealth), the heartbeats timed out in a row on this connection,
    // and since when no echo was answered (the last answered echo, else the link's connect;
    // none before a connect).
    LinkHealth health = LinkHealth::Ok;
    int64_t heartbeatsTimedOutInARow = 0;
    std::optional<eng::clock::SystemTime> noEchoSince;

    // How the heartbeat round trips were taken: from the kernel's stamps, or (unstamped) the
    // console's own measurement where a stamp was missing or implausible. TCP's view from the
    // last answered heartbeat (none before one), and the gateway's share of the round trips
    // (round trip minus TCP's smoothed one, stamped samples only).
    int64_t heartbeatsUnstamped = 0;
    std::optional<TcpInfoSample> tcp;
    RoundTripSeries::Summary server;

    // The client's own delay: from the kernel's receive stamp of an answered echo to the moment
    // the main thread handled it (a stalled frame loop shows here, not in the round trips).
    RoundTripSeries::Summary clientDelay;
    RoundTripHistogram clientDelayHistogram;

    RoundTripSeries::Summary ping;  // round trips of the received probes, to the microsecond where known
    int64_t pingsCompleted = 0, pingsReceived = 0;
    double pingLossPercent = 0;          // since the start (completed probes)
    double pingLossLastMinutePercent = 0;  // probes completed in the last 60 s
    int64_t pingsLastMinute = 0;
    RoundTripHistogram pingHistogram;  // every round trip of the ping series
    // The completed probes of one method (the one that gave each outcome): how many completed,
    // how many were received, and the histogram of their round trips. A ping recorded without a
    // method counts in the figures above only.
    struct PingMethodFigures {
        int64_t completed = 0, received = 0;
        RoundTripHistogram histogram;
    };
    PingMethodFigures pingSystem, pingEngine;
    // pingSystem or pingEngine; method is System or Engine.
    const PingMethodFigures& PingFiguresOf(PingMethod method) const {
        return method == PingMethod::Engine ? pingEngine : pingSystem;
    }

    std::vector<Outage> outages;  // oldest first (the most recent kMaxOutages)
    int64_t outageCount = 0, reconnectCount = 0;
    // Downtime: every outage, one still open up to now, and the start-up downtime below.
    double totalDowntimeSeconds = 0;
    double longestDowntimeSeconds = 0;

    // Connect requests (each "Connect" of the console, the first and every one after it) and
    // whether the link has been connected since the first. A link whose first request failed is
    // down from that request on: startupDowntimeSeconds runs from the first request to the first
    // connected state (up to now while never connected) and is counted in the downtime, though
    // not as an outage (outages are drops of a connected link). A first request that connects
    // counts none.
    int64_t connectRequests = 0;
    std::optional<eng::clock::SystemTime> firstConnectRequest, lastConnectRequest;
    bool everConnected = false;
    double startupDowntimeSeconds = 0;

    // Points of the graph: round trips with their times; lost probes and timed-out heartbeats
    // as points with ms < 0 (the most recent kMaxGraphPoints of each).
    struct Point {
        eng::clock::SystemTime time;
        double ms;
    };
    std::vector<Point> heartbeatPoints, pingPoints;

    // The console's lines by level (indexed by LogLevel).
    std::array<int64_t, 3> logLines{};
};

class LinkMonitor {
public:
    static constexpr double kLateHeartbeatMs = 400.0;
    static constexpr std::size_t kMaxTimeline = 20000;
    static constexpr std::size_t kMaxOutages = 1000;
    static constexpr std::size_t kMaxGraphPoints = 600;
    static constexpr auto kLossWindow = std::chrono::seconds(60);
    static constexpr int64_t kUnresponsiveAfterTimeouts = 3;

    using Listener = std::function<void(const LinkEvent&)>;

    // The process's monitor (never destroyed: threads may report during exit).
    static LinkMonitor& Get();

    // ---- reports (any thread) ----
    void RecordState(LinkState state, int32_t attempt = 0, std::string cause = {});
    // A drop of a connected link: opens an outage and moves to `next` (reconnecting or closed).
    void RecordDrop(std::string cause, LinkState next);
    // A connect request of the console (before its channel's first state). Statistics only.
    void RecordConnectRequest();
    void RecordHeartbeat(HeartbeatOutcome outcome, int32_t heartId, double ms = 0);
    // With each answered heartbeat, before its RecordHeartbeat: whether its round trip came from
    // the kernel's stamps, TCP's view of the connection then, and the gateway's share of it.
    // Statistics only (no event).
    void RecordHeartbeatStamps(bool stamped, std::optional<TcpInfoSample> tcp, std::optional<double> serverMs);
    // The client's delay for one answered echo, in milliseconds (see MonitorSnapshot). Statistics only.
    void RecordClientDelay(double ms);
    // roundtripMs in whole milliseconds (as the probe reports it), roundtripUs the same to the
    // microsecond (-1 when not known): the statistics and the graph use the finer one. method:
    // the way that gave the outcome (System or Engine); Auto, the default, for none known.
    void RecordPing(bool success, int64_t roundtripMs, std::string status, int64_t roundtripUs = -1,
                    PingMethod method = PingMethod::Auto);
    void RecordLogLine(LogLevel level, std::string_view stamped);
    void RecordLogLine(LogLevel level, std::string_view stamped, eng::clock::SystemTime time);

    // ---- readers (any thread) ----
    MonitorSnapshot Snapshot() const;
    // The link's state and the number of connect requests so far, without a whole snapshot.
    LinkState CurrentState() const;
    int64_t ConnectRequests() const;
    // The timeline, oldest first, and how many older events it no longer holds.
    std::vector<LinkEvent> Timeline(int64_t* dropped = nullptr) const;

    // Listeners run on the reporting thread, in recording order, under the monitor's lock: they
    // must be quick and must not report to the monitor or log. Add them at start-up.
    void AddListener(Listener listener);

    // Makes the monitor the link's subscriber (see Base::Net::LinkEvents): the channel's states
    // and drops and the socket's heartbeats are recorded from then on. Start-up; idempotent.
    static void SubscribeToLink();
    // Makes the monitor the log core's timeline listener (Base::DebugerLog::timelineListener):
    // every line queued from then on is recorded. Idempotent; run before main() in every program
    // that includes this header (kLogLinesRecorded below), so the timeline holds the whole run.
    static void RecordLogLines();

    // Back to the start (tests): no events, no statistics, idle. Listeners and the round-trip
    // buckets stay.
    void Reset();

    // The upper bounds, in milliseconds, of the heartbeat and ping round-trip histograms (the
    // client delay's keep the default); empty: RoundTripHistogram::kBoundsMs. Empties both
    // histograms: start-up (--histogram-buckets), before the first round trip. Asserts the bounds
    // are positive and strictly increasing. Any thread.
    void SetRoundTripBuckets(std::vector<double> boundsMs);

private:
    LinkMonitor() = default;
    struct State;
    State& state() const;
    void record(LinkEvent event);
};

namespace detail {
// The log core lies below the monitor and cannot name it: the monitor sets its listener there.
inline const bool kLogLinesRecorded = (LinkMonitor::RecordLogLines(), true);
}  // namespace detail

}  // namespace Monitor
