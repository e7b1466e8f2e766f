/*
 * Draws the link monitor over the console: a strip with state, round trips and buttons, and a
 * window with figures and a graph. Events only bump a counter; the next GUI pass compares it with
 * the last value seen and, if it moved or time-dependent figures are due, takes one snapshot and
 * formats it into a cached view, from which both windows are drawn. One panel is registered at a
 * time, and it replaces itself with a new object when the console appears later or is made again.
 * Styles, then the view, must be ready before anything is drawn.
 */
#include "Assets/script/Monitor/MonitorPanel.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Assets/script/Debuger.h"
#include "Assets/script/Monitor/ExportBundle.h"
#include "Engine/core/clock.hpp"
#include "Engine/core/frame_time.hpp"

namespace Monitor {

namespace gui = eng::gui;

namespace {

// Bumped by the monitor's listener on every recorded event: the panel takes a new snapshot
// only when it moved (or when the time-dependent figures are due).
std::atomic<uint64_t>& changes() {
    // Relaxed order is enough for it: the counter only says that something changed, and the data
    // itself is fetched through the monitor's Snapshot().
    static std::atomic<uint64_t> counter{0};
    return counter;
}

// Weak, so that this record does not keep a destroyed panel in memory. Readers must lock it and
// also ask IsAlive, since a pointer can outlive its object's life in the world.
std::weak_ptr<MonitorPanel>& installed() {
    static std::weak_ptr<MonitorPanel> panel;
    return panel;
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(eng::clock::UtcNow().time_since_epoch()).count();
}

constexpr eng::Color kIdle{0.62f, 0.62f, 0.62f, 1};
constexpr eng::Color kBusy{1.0f, 235.0f / 255.0f, 4.0f / 255.0f, 1};
constexpr eng::Color kUp{0.3f, 1.0f, 0.3f, 1};
constexpr eng::Color kDown{1.0f, 0.35f, 0.35f, 1};
constexpr eng::Color kUnresponsive{1.0f, 0.6f, 0.1f, 1};
constexpr eng::Color kHeartbeatColor{0.35f, 0.9f, 0.45f, 1};
constexpr eng::Color kPingColor{0.3f, 0.8f, 1.0f, 1};
constexpr eng::Color kToggledFill{0.06f, 0.45f, 0.85f, 1};

// An empty series has zeros in its summary; known is what keeps them from being shown as measured
// round trips.
std::string msOrDash(double ms, bool known) { return known ? MonitorPanel::FormatMs(ms) : std::string("-"); }
std::string roundTripOrDash(double ms, bool known) { return known ? MonitorPanel::FormatRoundTrip(ms) : std::string("-"); }

std::string clockText(eng::clock::SystemTime t) {
    const eng::clock::CivilTime c = eng::clock::ToLocal(t);
    return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

double secondsBetween(eng::clock::SystemTime from, eng::clock::SystemTime to) {
    // The wall clock can be set back between the two instants; the difference then reads 0 instead
    // of a negative duration.
    return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

// Whole seconds without an answered echo.
int64_t noEchoWholeSeconds(const MonitorSnapshot& s, eng::clock::SystemTime now) {
    // Cut, not rounded: after 17.9 s the text still says 17, so it never claims a second that has
    // not passed.
    return s.noEchoSince ? static_cast<int64_t>(std::floor(secondsBetween(*s.noEchoSince, now))) : 0;
}

// The monitor window's health line: "health ok", "health unresponsive   no echo 17 s   3 timed
// out in a row".
std::string healthLine(const MonitorSnapshot& s, eng::clock::SystemTime now) {
    std::string line = std::string("health ") + LinkHealthName(s.health);
    if (s.health == LinkHealth::Unresponsive && s.noEchoSince)
        line += fmt::format("   no echo {} s", noEchoWholeSeconds(s, now));
    if (s.heartbeatsTimedOutInARow > 0) line += fmt::format("   {} timed out in a row", s.heartbeatsTimedOutInARow);
    return line;
}

// Points of the last kGraphSeconds as (seconds before now, ms); lost ones (ms < 0) as marks.
void graphPoints(const std::vector<MonitorSnapshot::Point>& from, eng::clock::SystemTime now,
                 std::vector<eng::Vec2>& points, std::vector<float>& marks) {
    // The vectors belong to the view and are refilled on each refresh; clearing them keeps their
    // memory for the next round.
    points.clear();
    marks.clear();
    for (const auto& p : from) {
        // Negative for the past: a point 12 s old lies at x = -12, and 0 is now. The graph's axis
        // is laid out to match.
        const double x = std::chrono::duration<double>(p.time - now).count();
        if (x < -MonitorPanel::kGraphSeconds) continue;
        // A lost probe has no height to draw, so only its time is kept.
        if (p.ms < 0) marks.push_back(static_cast<float>(x));
        else points.push_back(eng::Vec2{static_cast<float>(x), static_cast<float>(p.ms)});
    }
}

// TCP's view beside the heartbeat: its round trip figures, its losses, the gateway's share of
// the heartbeat round trip (median) and how many round trips lacked the kernel's stamps.
void tcpLines(const MonitorSnapshot& s, std::vector<std::string>& lines) {
    const bool known = s.tcp.has_value();
    // The empty sample only makes the reads below valid; its zeros are not shown, as known turns
    // them into dashes.
    const TcpInfoSample tcp = s.tcp.value_or(TcpInfoSample{});
    const auto count = [known](int64_t n) { return known ? std::to_string(n) : std::string("-"); };
    lines.push_back(fmt::format("TCP rtt {}   rttvar {}   min rtt {}", msOrDash(tcp.rttMs, known),
                                msOrDash(tcp.rttVarMs, known), msOrDash(tcp.minRttMs, known)));
    lines.push_back(fmt::format("retransmits {}   lost {}   unacked {}   server time {}   unstamped {}",
                                count(tcp.retransmits), count(tcp.lost), count(tcp.unacked),
                                msOrDash(s.server.p50, s.server.count > 0), s.heartbeatsUnstamped));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Texts

std::string MonitorPanel::StateText(LinkState state, int32_t attempt) {
    // The attempt belongs to the two trying states; in the others a leftover number is ignored.
    const bool trying = state == LinkState::Connecting || state == LinkState::Reconnecting;
    if (trying && attempt > 0) return fmt::format("{} (attempt {})", LinkStateName(state), attempt);
    return LinkStateName(state);
}

eng::Color MonitorPanel::StateColor(LinkState state) {
    switch (state) {
        case LinkState::Idle: return kIdle;
        case LinkState::Connecting:
        case LinkState::Reconnecting: return kBusy;
        case LinkState::Connected: return kUp;
        case LinkState::GaveUp:
        case LinkState::Closed: return kDown;
    }
    // Reached only by a value outside the cases above. There is no default label, so a compiler
    // can warn when a new state is added without a colour.
    return kIdle;
}

std::string MonitorPanel::FormatMs(double ms) {
    if (!std::isfinite(ms)) return "-";
    // 3.456 reads "3.46 ms" and 12.34 reads "12.3 ms".
    return std::fabs(ms) < 10 ? fmt::format("{:.2f} ms", ms) : fmt::format("{:.1f} ms", ms);
}

std::string MonitorPanel::FormatRoundTrip(double ms) {
    if (!std::isfinite(ms)) return "-";
    // Used for pings, which can be far below a millisecond: 0.034 stays "0.034 ms", where FormatMs
    // would give "0.03 ms".
    return RoundTripDigits(ms) + " ms";
}

std::string MonitorPanel::UnresponsiveText(const MonitorSnapshot& s, eng::clock::SystemTime now) {
    // The empty text is also the answer to whether the link is unresponsive: applyHealth tests for
    // it. A link that is not connected shows its plain state, whatever its health says.
    if (s.state != LinkState::Connected || s.health != LinkHealth::Unresponsive) return {};
    return fmt::format("{}, no echo {} s", LinkStateName(s.state), noEchoWholeSeconds(s, now));
}

eng::Color MonitorPanel::UnresponsiveColor() { return kUnresponsive; }

std::string MonitorPanel::FormatPercent(double percent) { return fmt::format("{:.1f} %", percent); }

std::string MonitorPanel::FormatSeconds(double seconds) { return fmt::format("{:.1f} s", seconds); }

std::vector<std::string> MonitorPanel::MonitorLines(const MonitorSnapshot& s, eng::clock::SystemTime now) {
    std::vector<std::string> lines;
    const auto& hb = s.heartbeat;
    const bool hbKnown = hb.count > 0;
    // The window finds its headings by comparing whole lines with "Heartbeat", "Ping" and
    // "Outages". Changing one of these texts here means changing it in drawMonitor too, or it is
    // drawn as an ordinary row.
    lines.emplace_back("Heartbeat");
    lines.push_back(fmt::format("count {}   last {}   smoothed {}", hb.count, msOrDash(hb.last, hbKnown),
                                msOrDash(hb.smoothed, hbKnown)));
    lines.push_back(fmt::format("min {}   mean {}   max {}   mdev {}", msOrDash(hb.min, hbKnown),
                                msOrDash(hb.mean, hbKnown), msOrDash(hb.max, hbKnown), msOrDash(hb.mdev, hbKnown)));
    lines.push_back(fmt::format("p50 {}   p95 {}   p99 {}   (last {})", msOrDash(hb.p50, hbKnown),
                                msOrDash(hb.p95, hbKnown), msOrDash(hb.p99, hbKnown), RoundTripSeries::kWindow));
    std::string outcomes = fmt::format("timed out {}   late {}   stale {}", s.heartbeatsTimedOut, s.heartbeatsLate,
                                       s.heartbeatsStale);
    // Shown only once there is one: most gateways never echo twice, and the line stays short.
    if (s.heartbeatsDuplicate > 0) outcomes += fmt::format("   duplicate {}", s.heartbeatsDuplicate);
    lines.push_back(std::move(outcomes));
    lines.push_back(healthLine(s, now));
    tcpLines(s, lines);

    const auto& p = s.ping;
    const bool pingKnown = p.count > 0;
    lines.emplace_back("Ping");
    lines.push_back(fmt::format("min {}   mean {}   max {}   mdev {}   jitter {}", roundTripOrDash(p.min, pingKnown),
                                roundTripOrDash(p.mean, pingKnown), roundTripOrDash(p.max, pingKnown),
                                roundTripOrDash(p.mdev, pingKnown), roundTripOrDash(p.jitter, pingKnown)));
    // The snapshot gives the last minute's loss as a percentage, so the number lost is worked
    // back: 5 % of 60 probes is 3. Rounding is needed as a share such as 1 of 3 has no exact
    // percentage.
    const auto lostRecent = std::llround(s.pingLossLastMinutePercent * static_cast<double>(s.pingsLastMinute) / 100.0);
    lines.push_back(fmt::format("loss {} last 60 s ({} of {} lost)   {} since start ({} of {} lost)",
                                FormatPercent(s.pingLossLastMinutePercent), lostRecent, s.pingsLastMinute,
                                FormatPercent(s.pingLossPercent), s.pingsCompleted - s.pingsReceived,
                                s.pingsCompleted));

    lines.emplace_back("Outages");
    lines.push_back(fmt::format("drops {}   reconnects {}   downtime {}   longest {}", s.outageCount,
                                s.reconnectCount, FormatSeconds(s.totalDowntimeSeconds),
                                FormatSeconds(s.longestDowntimeSeconds)));
    const std::size_t shown = std::min(kShownOutages, s.outages.size());
    for (std::size_t i = 0; i < shown; ++i) {
        // Counts from the back of the list, so with five outages the indexes run 4, 3 and so on,
        // up to the number shown.
        const Outage& o = s.outages[s.outages.size() - 1 - i];
        std::string cause = Base::Debuger::sanitizeDebugUiText(o.cause);
        if (cause.empty()) cause = "no cause given";
        // An outage without a reconnect time is still open, and its duration grows with now. This
        // is one reason why the window is refreshed without any new event.
        std::string result = o.reconnectSeconds ? "reconnected after " + FormatSeconds(*o.reconnectSeconds)
                                                : "down " + FormatSeconds(secondsBetween(o.start, now));
        lines.push_back(fmt::format("{}   {}   {}", clockText(o.start), cause, result));
    }
    // A first request that failed: the link was down from it on, though no drop was an outage.
    if (s.startupDowntimeSeconds > 0 && s.firstConnectRequest)
        lines.push_back(fmt::format("{}   first connect request   {}", clockText(*s.firstConnectRequest),
                                    s.everConnected ? "connected after " + FormatSeconds(s.startupDowntimeSeconds)
                                                    : "never connected, down " + FormatSeconds(s.startupDowntimeSeconds)));
    return lines;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void MonitorPanel::Install(bool monitorOpen) {
    // The static makes the registration happen once per process, however often Install is called.
    // The listener captures no panel, so it stays valid when panels are destroyed or replaced.
    static const bool listening = [] {
        LinkMonitor::Get().AddListener([](const LinkEvent&) { changes().fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)listening;
    std::shared_ptr<MonitorPanel> panel = installed().lock();
    // A living panel is reused, with its position and open state. Only a missing or destroyed one
    // leads to a new entity, which is kept across scene loads.
    if (!eng::IsAlive(panel)) {
        auto entity = eng::World::Get().CreateEntity("[MonitorPanel]");
        eng::World::Get().KeepAcrossLoads(entity);
        panel = entity->AddComponent<MonitorPanel>();
        panel->monitorRect = DefaultMonitorRect();
        panel->placedAtUiScale_ = gui::CurrentUiScale();
        panel->console_ = Base::Debuger::Instance();
        // Stays false when there is no console yet. Update then sees the first living console as
        // new and moves the panel behind it.
        panel->consoleSeen_ = eng::IsAlive(panel->console_.lock());
        installed() = panel;
    }
    // Only ever opens: a later call with false does not close a window that the user has open.
    if (monitorOpen) panel->monitorOpen = true;
}

eng::Rect MonitorPanel::DefaultMonitorRect() {
    const float W = static_cast<float>(eng::screen::Width()), H = static_cast<float>(eng::screen::Height());
    // Over the console's log view, right of its Up and Down buttons and below its server
    // panel, so that no control of the console is covered; never wider than the screen.
    const float width = std::clamp(W - 40, 200.0f, 660.0f);
    // On a 1920 x 1080 screen the width is capped at 660, x at 240 and the height at 560. On 800 x
    // 600 the width is still 660, but x drops to 800 - 20 - 660 = 120 and the height to 384.
    return eng::Rect{std::clamp(W - 20 - width, 0.0f, 240.0f), 206, width, std::clamp(H - 216, 200.0f, 560.0f)};
}

std::shared_ptr<MonitorPanel> MonitorPanel::Instance() {
    auto panel = installed().lock();
    return eng::IsAlive(panel) ? panel : nullptr;
}

void MonitorPanel::Update() {
    // The panel draws over the console, so it has to come after the console's object in the
    // frame: a console made after the panel (the panel installed before the first frame, or the
    // console made again) moves the panel to an object of its own behind it.
    const auto console = Base::Debuger::Instance();
    // While no console lives there is nothing to be drawn over, so the panel stays where it is,
    // even if an earlier console has gone.
    if (!eng::IsAlive(console)) return;
    // The comparison also covers a console made again: the old weak pointer then locks to null or
    // to another object, and either differs from the living one.
    if (!consoleSeen_ || console_.lock() != console) rehome();
}

void MonitorPanel::rehome() {
    auto entity = eng::World::Get().CreateEntity("[MonitorPanel]");
    eng::World::Get().KeepAcrossLoads(entity);
    auto next = entity->AddComponent<MonitorPanel>();
    // Only what the user can see or has set is carried over. The styles and the cached view start
    // empty and are built again by the new panel's first OnGUI.
    next->monitorOpen = monitorOpen;
    next->monitorRect = monitorRect;
    next->placedAtUiScale_ = placedAtUiScale_;
    next->console_ = Base::Debuger::Instance();
    // Must be set, or the new panel's Update would take the console for a new one and move again
    // in every frame.
    next->consoleSeen_ = true;
    // Passes the registration on only if this panel held it, so that another installed panel is
    // not pushed out.
    if (installed().lock().get() == this) installed() = next;
    // Comes last, after everything has been read from this object; the new panel has already taken
    // over by now.
    eng::World::Get().Destroy(GetEntity());
}

// ---------------------------------------------------------------------------------------------
// Drawing

void MonitorPanel::makeStyles() {
    if (stylesMade_) return;
    stylesMade_ = true;
    stripText_.textSize = 20;
    stripText_.align = gui::Align::MiddleLeft;
    stripText_.textColor = eng::Color{0.92f, 0.92f, 0.92f, 1};
    text_.textSize = 16;
    text_.textColor = eng::Color{0.9f, 0.9f, 0.9f, 1};
    // Copied once text_ is complete, so that the row style differs only in wrapping. The toggled
    // button below is taken from button_ in the same way, and these copies must stay after their
    // sources.
    rowText_ = text_;
    rowText_.wrap = true;
    heading_.textSize = 18;
    heading_.textColor = eng::Color{0.55f, 0.8f, 1.0f, 1};
    button_.textSize = 18;
    button_.align = gui::Align::Center;
    button_.textColor = eng::Color{0.95f, 0.95f, 0.95f, 1};
    toggled_ = button_;
    toggled_.textColor = eng::Color{1, 1, 1, 1};
    toggled_.background = kToggledFill;
}

void MonitorPanel::refresh(bool force) {
    // Read before the snapshot is taken. An event that arrives in between may already be in the
    // snapshot, but it leaves the counter ahead of seenChanges_, which costs one extra refresh;
    // reading it afterwards could miss that event.
    const uint64_t seen = changes().load(std::memory_order_relaxed);
    const int64_t now = nowMs();
    // The strip's figures change only with events; the window's also with time (an open
    // outage's downtime, the last minute's loss, the graph's axis).
    const bool monitorDue = monitorOpen && (!view_.hasMonitor || now - refreshedAtMs_ >= kRefreshMs);
    // The seconds without an echo count up in the strip.
    const bool healthDue = view_.unresponsive && now - refreshedAtMs_ >= kRefreshMs;
    // Most frames end here: without force, a due time or a new event, the strings and points of
    // the last refresh are drawn again.
    if (!force && !monitorDue && !healthDue && seen == seenChanges_) return;
    seenChanges_ = seen;
    refreshedAtMs_ = now;

    const MonitorSnapshot s = LinkMonitor::Get().Snapshot();
    view_.state = StateText(s.state, s.attempt);
    view_.stateColor = StateColor(s.state);
    view_.heartbeat = "hb " + msOrDash(s.heartbeat.last, s.heartbeat.count > 0);
    view_.ping = "ping avg " + roundTripOrDash(s.ping.mean, s.ping.count > 0);
    const auto at = eng::clock::UtcNow();
    // Must follow the state and colour set above, because it overwrites both while the link is
    // unresponsive.
    applyHealth(s, at);
    // Notes whether the lines and the graph belong to this refresh. After a refresh with the
    // window closed this is false, so an opened window counts as due at once instead of waiting
    // for kRefreshMs.
    view_.hasMonitor = monitorOpen;
    if (!monitorOpen) return;
    view_.lines = MonitorLines(s, at);
    graphPoints(s.heartbeatPoints, at, view_.heartbeatPoints, view_.heartbeatMarks);
    graphPoints(s.pingPoints, at, view_.pingPoints, view_.pingMarks);
    float oldest = 0;
    // Looks only at the front of each list, which counts on the snapshot giving its points oldest
    // first.
    for (const auto* points : {&view_.heartbeatPoints, &view_.pingPoints})
        if (!points->empty()) oldest = std::min(oldest, points->front().x);
    for (const auto* marks : {&view_.heartbeatMarks, &view_.pingMarks})
        if (!marks->empty()) oldest = std::min(oldest, marks->front());
    // Picks the shortest span that holds the oldest point: one at -42 gives 60 s, one at -75 the
    // full kGraphSeconds. With no points oldest stays 0, and the graph shows 30 s.
    view_.graphSeconds = oldest >= -30 ? 30 : oldest >= -60 ? 60 : static_cast<float>(kGraphSeconds);
    view_.graphTitle = fmt::format("Round trips, last {} s (marks: timed-out heartbeats, lost pings)", view_.graphSeconds);
}

void MonitorPanel::applyHealth(const MonitorSnapshot& s, eng::clock::SystemTime now) {
    const std::string unresponsive = UnresponsiveText(s, now);
    // Set on every refresh, also back to false, since the strip's periodic refresh depends on it
    // and would otherwise go on after the link has recovered.
    view_.unresponsive = !unresponsive.empty();
    if (!view_.unresponsive) return;
    view_.state = unresponsive;
    view_.stateColor = kUnresponsive;
}

void MonitorPanel::OnGUI() {
    // A console configured to vanish when closed takes its strip (and the monitor) along.
    if (!Base::Debuger::CurrentConfig().drawnWhenClosed) {
        const auto console = Base::Debuger::Instance();
        if (!eng::IsAlive(console) || !console->isOpen) return;
    }
    // The order matters from here on: the strip measures its texts with the styles and reads the
    // view. It is drawn before monitorOpen is tested, so a click on its Monitor button takes
    // effect in the same pass.
    makeStyles();
    // A new UI scale changes the space the window has to fit, so it returns to its default place,
    // and a position the user dragged it to is given up.
    if (const float scale = gui::CurrentUiScale(); scale != placedAtUiScale_) {
        placedAtUiScale_ = scale;
        monitorRect = DefaultMonitorRect();
    }
    refresh(false);
    drawStrip();
    if (monitorOpen) drawMonitor();
}

std::vector<eng::Rect> MonitorPanel::StripTextPlaces(const std::vector<float>& widths, float left, float right,
                                                     float height) {
    // One line when the texts fit side by side, else two: the first text on the upper line, the
    // others on the lower. Each text takes its width, cut to what is left of its line.
    constexpr float kGap = 12;
    float total = 0;
    for (size_t i = 0; i < widths.size(); ++i) total += widths[i] + (i > 0 ? kGap : 0);
    // Widths 280, 160 and 220 need 660 plus two gaps of 12, so from left 12 they end at 696. With
    // right at 600 they take two lines: the first text alone above, the others below at x 12 and
    // 184. A single text stays on one line, as splitting would not help it.
    const bool oneLine = left + total <= right || widths.size() < 2;
    std::vector<eng::Rect> places;
    float x = left;
    for (size_t i = 0; i < widths.size(); ++i) {
        if (!oneLine && i == 1) x = left;
        const float y = oneLine ? 0 : (i == 0 ? 0 : height / 2);
        const float h = oneLine ? height : height / 2;
        // A text that starts at the right edge gets width 0, never a negative one. It still has
        // its place in the result, so the places match the widths by index.
        const float w = std::max(0.0f, std::min(widths[i], right - x));
        places.push_back(eng::Rect{x, y, w, h});
        x = std::min(right, x + w + kGap);
    }
    return places;
}

void MonitorPanel::drawStrip() {
    const float W = std::max(200.0f, static_cast<float>(eng::screen::Width()) - 20);
    gui::FloatingWindow(
        kStripWindowId, eng::Rect{10, kStripTop, W, kStripHeight},
        [this, W](int) {
            // A copy, because only the state text changes colour; stripText_ goes on serving the
            // other two.
            gui::Style state = stripText_;
            state.textColor = view_.stateColor;
            struct StripText {
                // References into the view and the local style, so an entry is valid only within
                // this call and while no refresh replaces the strings.
                const std::string& text;
                const gui::Style& style;
                float width;  // the room it had from the start, where the strip is wide enough
            };
            const StripText texts[] = {{view_.state, state, 280}, {view_.heartbeat, stripText_, 160}, {view_.ping, stripText_, 220}};

            // The buttons, right of the texts: from x 700 where the strip is wide, else as far
            // right as they go; captions at their own width (at least 80) while they fit so,
            // else at their own width alone.
            static constexpr const char* kCaptions[] = {"Monitor", "Filters", "Copy", "Save", "Export"};
            constexpr float kSpacing = 4, kRightMargin = 6;
            float natural[std::size(kCaptions)];
            float wide = 0, narrow = 0;
            for (size_t i = 0; i < std::size(kCaptions); ++i) {
                // The caption's width plus the padding on both sides, the least a button needs to
                // show its text uncut.
                natural[i] = gui::MeasureText(kCaptions[i], button_).x + 2 * gui::kButtonPadding.x;
                wide += std::max(natural[i], 80.0f) + (i > 0 ? kSpacing : 0);
                narrow += natural[i] + (i > 0 ? kSpacing : 0);
            }
            // Roomy means that the 80-wide buttons still start at 700 or later, or at least in the
            // right half. If no caption needs more than 80, wide is 5 * 80 + 4 * 4 = 416; a strip
            // of 1000 then leaves 578, below 700 but above 500, so it is roomy.
            const bool roomy = W - kRightMargin - wide >= 700 || W - kRightMargin - wide >= W / 2;
            const float buttonsWidth = roomy ? wide : narrow;
            const float minWidth = roomy ? 80 : 0;
            // Starts at 700, or at W - 470 on wider strips, but moves left as far as the buttons
            // need. With W 1000 and 416 for the buttons that is 578, and a strip that is too
            // narrow stops at 0.
            const float buttonsX = std::max(0.0f, std::min(std::max(700.0f, W - 470), W - kRightMargin - buttonsWidth));

            // The fixed columns end at 12 + 280 + 8 + 160 + 8 + 220 = 688, just before 700. They
            // keep the texts from shifting as the figures change length, which measured widths
            // would not. Widening a column means moving this limit.
            if (buttonsX >= 700) {
                float x = 12;
                for (const StripText& text : texts) {
                    gui::TextAt(eng::Rect{x, 0, text.width, kStripHeight}, text.text, text.style);
                    x += text.width + 8;
                }
            } else {
                std::vector<float> widths;
                for (const StripText& text : texts) widths.push_back(gui::MeasureText(text.text, text.style).x);
                // Stops 8 short of the buttons, so that a cut text does not touch them.
                const auto places = StripTextPlaces(widths, 12, buttonsX - 8, kStripHeight);
                for (size_t i = 0; i < places.size(); ++i) gui::TextAt(places[i], texts[i].text, texts[i].style);
            }

            const auto console = Base::Debuger::Instance();
            const bool haveConsole = eng::IsAlive(console);
            const gui::Size size{.minWidth = minWidth, .height = 32};
            gui::BeginRegion(eng::Rect{buttonsX, (kStripHeight - 32) / 2, W - buttonsX, 32});
            gui::BeginRow();
            if (gui::Button("Monitor", monitorOpen ? toggled_ : button_, size)) {
                monitorOpen = !monitorOpen;
                // The refresh of this pass ran before the click, with the window closed, so its
                // lines are missing or old. Forcing one fills them before drawMonitor runs later
                // in the same pass.
                if (monitorOpen) refresh(true);
            }
            // The previous setting is remembered and put back after the console's buttons, so an
            // outer disabled state is kept. Export lies outside this stretch, as it needs no
            // console.
            const bool enabled = gui::IsEnabled();
            gui::SetEnabled(enabled && haveConsole);
            const bool filtersOn = haveConsole && console->showConsoleFilters;
            // The haveConsole test after each click guards the pointer itself, so the access does
            // not depend on how a disabled button behaves.
            if (gui::Button("Filters", filtersOn ? toggled_ : button_, size) && haveConsole)
                console->showConsoleFilters = !console->showConsoleFilters;
            if (gui::Button("Copy", button_, size) && haveConsole) console->copyVisibleLines();
            if (gui::Button("Save", button_, size) && haveConsole) console->saveLogToDisk();
            gui::SetEnabled(enabled);
            if (gui::Button("Export", button_, size)) (void)ExportBundleToDataFolder();
            gui::EndRow();
            gui::EndRegion();
        },
        "");
}

void MonitorPanel::drawMonitor() {
    // The returned rectangle is stored, so a move by the user lasts into the next pass. It also
    // makes the place available to rehome, which hands it to the next panel.
    monitorRect = gui::FloatingWindow(
        kMonitorWindowId, monitorRect,
        [this](int) {
            const float W = monitorRect.width, H = monitorRect.height;
            gui::Style title = heading_;
            title.align = gui::Align::MiddleLeft;
            gui::TextAt(eng::Rect{12, 0, W - 110, 30}, "Link monitor", title);
            gui::BeginRegion(eng::Rect{W - 86, 2, 80, 28});
            // The rest of this call still draws the window; it is gone from the next pass on.
            // Opening it again goes through the forced refresh of the strip's button.
            if (gui::Button("Close", button_, {.width = 76, .height = 26})) monitorOpen = false;
            gui::EndRegion();

            gui::BeginRegion(eng::Rect{12, 34, W - 24, H - 40});
            for (const std::string& line : view_.lines) {
                // These words must equal the heading lines that MonitorLines writes.
                const bool head = line == "Heartbeat" || line == "Ping" || line == "Outages";
                if (head) gui::Gap(4);
                gui::Text(line, head ? heading_ : rowText_);
            }
            gui::Gap(6);
            gui::Text(view_.graphTitle, heading_);
            const gui::GraphSeries series[] = {
                {"heartbeat", kHeartbeatColor, view_.heartbeatPoints, view_.heartbeatMarks},
                {"ping", kPingColor, view_.pingPoints, view_.pingMarks},
            };
            // The axis ends at 0, which is now, and starts at the span chosen by refresh. The
            // points have negative x for the same reason, so new ones come in at the right.
            gui::Graph({.height = 150}, series,
                       gui::GraphAxes{.xMin = -view_.graphSeconds, .xMax = 0, .xUnit = "s", .yUnit = "ms"},
                       text_);
            gui::EndRegion();
            // As high as the title row and much wider than the window's default of at most 660, so
            // the title row serves as the handle over its full width.
            gui::DragStrip(eng::Rect{0, 0, 10000, 30});
        },
        "Link monitor");
}

}  // namespace Monitor
