#pragma once
// The link monitor's view: the status strip in the free band above the console window (the
// link's state in colour, the last heartbeat latency, the ping average, and the toggles and
// actions of the console's additions) and the draggable link monitor window with the
// statistics, the outages and the round-trip graph. Main thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Assets/script/Monitor/LinkMonitor.h"
#include "Engine/core/types.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/gui.hpp"

namespace Base {
class Debuger;
}

namespace Monitor {

class MonitorPanel : public eng::Behaviour {
public:
    static constexpr int kStripWindowId = 10;    // the console's window is 0, its filter panel 2
    static constexpr int kMonitorWindowId = 11;
    static constexpr float kStripTop = 4, kStripHeight = 52;  // inside the band y 0..60
    // The graph's time axis: the last 30, 60 or 120 s, the shortest that holds the oldest point
    // of the last kGraphSeconds.
    static constexpr double kGraphSeconds = 120;
    static constexpr std::size_t kShownOutages = 4;  // the most recent drops listed
    static constexpr int64_t kRefreshMs = 500;  // the open window's figures taken again at least this often

    // Creates the panel's object and component once (start-up, main thread); monitorOpen opens
    // the monitor window at once. A later call only opens the window when asked to.
    static void Install(bool monitorOpen);
    // The installed panel, or null (main thread).
    static std::shared_ptr<MonitorPanel> Instance();

    void Update() override;
    void OnGUI() override;

    bool monitorOpen = false;  // the monitor window is shown; main thread
    eng::Rect monitorRect{};   // the monitor window (screen); placed when the panel is made

    // ---- texts (pure, any thread) ----
    // "idle", "connecting (attempt 2)", "connected", "reconnecting (attempt 1)", "gave up", "closed".
    static std::string StateText(LinkState state, int32_t attempt);
    // Grey idle, yellow while connecting or reconnecting, green connected, red gave up or closed.
    static eng::Color StateColor(LinkState state);
    // "0.25 ms", "1.23 ms" below 10 ms, "12.3 ms" and "1234.5 ms" above.
    static std::string FormatMs(double ms);
    // A ping round trip to the precision that fits it (RoundTripDigits): "0.034 ms", "1.27 ms",
    // "48.1 ms".
    static std::string FormatRoundTrip(double ms);
    // The strip's state while a connected link does not answer its heartbeats: "connected, no
    // echo 17 s", the whole seconds since the last answered echo (or since the connect when none
    // was answered); empty while the link is ok or not connected.
    static std::string UnresponsiveText(const MonitorSnapshot& snapshot, eng::clock::SystemTime now);
    // Orange: the link is up, but it does not answer.
    static eng::Color UnresponsiveColor();
    // "0.0 %", "12.5 %".
    static std::string FormatPercent(double percent);
    // "0.4 s", "12.3 s".
    static std::string FormatSeconds(double seconds);

    // The monitor window's lines for a snapshot taken at `now`, top to bottom: "Heartbeat", its
    // figures, "Ping", its figures, "Outages", the totals and the most recent drops (newest
    // first; causes redacted).
    static std::vector<std::string> MonitorLines(const MonitorSnapshot& snapshot, eng::clock::SystemTime now);
    // Where the strip's texts go (strip coordinates) between x left and right, given their
    // widths: side by side on one line of the strip's height when they fit, else the first on
    // the upper half and the others side by side on the lower; each cut to what is left of its line.
    // Where the monitor window opens for the screen's present size.
    static eng::Rect DefaultMonitorRect();
    static std::vector<eng::Rect> StripTextPlaces(const std::vector<float>& widths, float left, float right, float height);

private:
    // Texts and graph points of the last snapshot, kept between refreshes.
    struct View {
        std::string state, heartbeat, ping;
        eng::Color stateColor;
        std::vector<std::string> lines;
        std::vector<eng::Vec2> heartbeatPoints, pingPoints;
        std::vector<float> heartbeatMarks, pingMarks;
        float graphSeconds = 30;
        std::string graphTitle;
        bool hasMonitor = false;  // lines and points are made (only while the window is open)
        bool unresponsive = false;  // the state shows the seconds without an echo: it ticks
    };

    void refresh(bool force);
    void applyHealth(const MonitorSnapshot& snapshot, eng::clock::SystemTime now);
    void drawStrip();
    void drawMonitor();
    void makeStyles();
    void rehome();

    View view_;
    uint64_t seenChanges_ = ~uint64_t{0};
    int64_t refreshedAtMs_ = 0;
    bool stylesMade_ = false;
    float placedAtUiScale_ = 1;  // the GUI scale monitorRect was placed for
    eng::gui::Style text_, heading_, rowText_, button_, toggled_, stripText_;
    std::weak_ptr<Base::Debuger> console_;  // the console this panel was made after
    bool consoleSeen_ = false;
};

}  // namespace Monitor
