#pragma once
// The console component: the program's on-screen debug console over the log core. It derives
// the log API and the class-wide log state from Base::DebugerLog (DebugerLog.h) and the draw-time
// redaction from Base::DebugUiRedaction (DebugUiRedaction.h), so Debuger::Log, Debuger::toLogQueue
// and Debuger::sanitizeDebugUiText name those. Most state is class-wide and outlives the
// instance. The members are implemented by role:
//   DebugerInstance.cpp   instance life cycle, the hooks of the layers below
//   DebugerWindow.cpp     GUI pass, window content, styles, saving the lines
//   DebugerConnect.cpp    server selection panel
//   DebugerPing.cpp       ping probes
//   DebugerAutoPing.cpp   automatic ping loop and its statistics
//   DebugerTriggers.cpp   stroke tracking and named triggers
//   DebugerFilters.cpp    console filters and copying the shown lines
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Assets/script/DebugUiRedaction.h"
#include "Assets/script/DebugerLog.h"
#include "Assets/script/PingMethod.h"
#include "Engine/core/clock.hpp"
#include "Engine/core/log.hpp"
#include "Engine/core/types.hpp"
#include "Engine/core/world.hpp"
#include "Engine/host/services.hpp"
#include "Engine/runtime/cancellation.hpp"
#include "Engine/runtime/task.hpp"

namespace eng::gui {
class Style;
}

namespace Base {

class Debuger : public eng::Behaviour, public DebugerLog, public DebugUiRedaction {
public:
    // One console line.
    class DebugInfo {
    public:
        DebugInfo(eng::Color color, std::string log);
        std::string msg;
        std::shared_ptr<eng::gui::Style> style;
        eng::Color color;  // the line's colour (the style's text colour), kept for labels and filters
        std::string shown;  // sanitizeDebugUiText(msg), made once: the redaction is a pure function
    };

    // One selectable gateway endpoint.
    class ConnectOption {
    public:
        ConnectOption(std::string name, std::string ip, int32_t port, int32_t serverId)
            : name(std::move(name)), ip(std::move(ip)), port(port), serverId(serverId) {}
        std::string GetDisplayName() const { return name; }
        std::string name;
        std::string ip;
        int32_t port;
        int32_t serverId;
    };

    using PingMethod = Base::PingMethod;

    // Outcome of one ping probe; roundtripTime is -1 where no time is known. roundtripUs is the
    // same round trip to the microsecond where the probe knows it that finely (the ping program's
    // own figure, the echo's kernel stamps), else -1; roundtripTime stays in whole milliseconds,
    // rounded up. method is the way that gave the outcome: System or Engine (for a probe of
    // PingMethod::Auto whose program failed, the echo's: it had the last word); Auto where no
    // method ran.
    struct PingResult {
        bool success = false;
        int64_t roundtripTime = -1;
        std::string status;
        int64_t roundtripUs = -1;
        PingMethod method = PingMethod::Auto;
    };

    // One way of starting the system ping program.
    struct PingCommand {
        PingCommand(std::string fileName, std::string arguments) : fileName(std::move(fileName)), arguments(std::move(arguments)) {}
        std::string fileName;
        std::string arguments;
    };

    static void AddTrigger(const std::string& trigger, std::function<void(const std::string&)> callback);
    static void SetTrigger(const std::vector<std::string>& trigger);

    // The console's configuration, given in one record at start (a test: at its start). Every
    // field has the default the console has without one, so a record replaces all of it and a
    // second Configure leaves nothing of the first behind.
    struct Config {
        // The endpoints of the connect panel, in order; the default is the built-in table.
        std::vector<ConnectOption> connectOptions = BuiltInConnectOptions();
        // The ping programs tried in order (fileName, and the part of the argument line before
        // "-c 1 -W <s> <host>"); empty: the built-in ones.
        std::vector<PingCommand> pingCommands;
        // How every probe pings (the automatic ping loop, the endpoint list): the ping program
        // first and the engine's echo when it fails (Auto), only the program, or only the echo.
        PingMethod pingMethod = PingMethod::Auto;
        // True: named triggers stay silent until the unlock stroke has been drawn.
        bool unlockGestureRequired = false;
        // The unlock stroke (quadrants "1" to "4"); empty: the built-in one (which repeats a
        // quadrant, so no single stroke draws it). SetTrigger may still replace it later.
        std::vector<std::string> unlockSequence;
        // True: a closed console draws its collapsed form (the "Open" button) and the status
        // strip stays on screen. False: a closed console draws nothing at all, and costs a game's
        // frame only its step; it opens by a trigger, the game's own key (isOpen) or the window's
        // code. The standalone console keeps the default.
        bool drawnWhenClosed = true;
        // What the console and the link ask of their host (settings, log output, data folder,
        // reachability, ICMP echo); null: the engine's own (eng::host::EngineServices).
        std::shared_ptr<eng::host::Services> host;
    };
    // Main thread, before the first frame (or at a test's start): applies the record; an instance
    // that is already there takes the unlock stroke at once.
    static void Configure(Config config);
    // The record in use (the defaults before any Configure). Main thread.
    static const Config& CurrentConfig();
    static std::vector<ConnectOption> BuiltInConnectOptions();

    // ---- engine steps (main thread) ----
    void Update() override;
    void OnGUI() override;
    void OnDestroy() override;

    // ---- class-wide state ----
    // The class-wide objects below are made once and never destroyed: threads of the runtime may
    // still log while the process exits, after static destructors have run.
    static inline std::shared_ptr<Debuger>& instance = *new std::shared_ptr<Debuger>();  // main thread writes; see instanceAlive()
    static inline std::vector<DebugInfo>& logList = *new std::vector<DebugInfo>();  // main thread
    // The endpoints of the record in use (Configure).
    static const std::vector<ConnectOption>& connectOptions();

    // ---- instance state ----
    eng::Rect windRect{};
    // Where the window opens for the screen's present size (GUI pixels).
    static eng::Rect DefaultWindowRect();
    eng::Rect screenRect{};
    // The GUI scale windRect was computed for: when the window's scale changes, the screen's size
    // in GUI pixels does, and the window is placed again for it (as at its creation).
    float placedAtUiScale = 1;
    bool isOpen = true;
    eng::Vec2 scrollPos{0, 0};
    float offset = 10;
    int32_t selectedConnectIndex = 0;
    int32_t connectRequestId = 0;
    std::string connectEndpoint;  // the name of the endpoint of the last Connect press; empty before; main thread
    bool showConnectOptions = false;
    // Whether the open endpoint list probes its endpoints (default true); the --connect driver
    // clears it for the list it opens to pick from, which nobody reads. Main thread.
    bool probeConnectOptions = true;
    std::string connectStatus = "Not Connected";
    mutable std::mutex pingStatsLock;
    std::shared_ptr<eng::CancellationTokenSource> pingCancelSrc;
    int32_t pingSent = 0, pingCompleted = 0, pingReceived = 0;
    int64_t pingTotalMs = 0, pingMaxMs = 0;
    // The received probes' round trips to the microsecond (the whole milliseconds where a probe
    // knew no finer figure): how many, their sum and their maximum. Guarded by pingStatsLock.
    int64_t pingTimedCount = 0, pingTotalUs = 0, pingMaxUs = 0;
    std::string pingStatus = "Ping: idle";
    std::shared_ptr<eng::gui::Style> pingStatsStyle;
    std::shared_ptr<eng::gui::Style> debugButtonStyle, debugConnectButtonStyle;
    bool newBarStyle = false;
    std::vector<std::string> triggerNow;
    std::vector<std::string> triggerArr;
    float updateInterval = 0.3f;
    float accum = 0, frames = 0, timeleft = 0;
    std::string frameStr;
    std::map<std::string, std::vector<std::function<void(const std::string&)>>> triggerMap;

    // True when the recorded instance exists and has not been destroyed (any thread).
    static bool instanceAlive();
    static std::shared_ptr<Debuger> Instance();

    // ---- instance life cycle (DebugerInstance.cpp) ----
    // Makes the instance where it can: the console is enabled, the caller is the main thread and
    // the engine is playing (otherwise it only sets logToConsole). The log core's create hook.
    static void createInstance();
    void clearCurrentLogs();
    // Hands the layers below their hooks into the console: the log core's ConsoleHooks, the
    // monitor's console figures and its timeline listener. Run before main() in every program
    // that includes this header (detail::kConsoleHooksInstalled); idempotent. Returns true.
    static bool InstallHooks();

    // ---- window (DebugerWindow.cpp) ----
    // Main thread: writes the window's lines (or the exception text) to <data folder>/log<ticks>.txt
    // and logs where they went.
    void saveLogToDisk();
    void applyDebugGuiFontSize();
    void debugWindow(int id);
    std::shared_ptr<eng::gui::Style> getDebugButtonStyle();
    std::shared_ptr<eng::gui::Style> getDebugConnectButtonStyle();
    // Window x of the right edge of the "Down" button, as the window's last row lays it out.
    float scrollButtonsRight();
    // Where the window's parts go in this pass (window coordinates), so that none covers another:
    // the log view takes the room between the server panel (and its list, while open) and the
    // ping label (none where there is no room), "Up" and "Down" go below the label where it
    // reaches over them, and the label goes right of the server panel when it would leave the
    // view less than kMinViewHeight and fits there.
    static constexpr float kMinViewHeight = 120;  // pixels
    struct WindowLayout {
        float viewHeight = 0;             // 0: no room, no view
        float gapAboveScrollButtons = 0;  // between the view and the "Up" "Down" row
        std::string pingText;             // the label's text as measured (pingStatsText)
        eng::Rect pingLabel;              // bottom-right aligned, wrapping
        eng::Rect roundTrips;             // the round trips' label
        bool roundTripsBesideLabel = false;  // bottom-right aligned beside the ping label; else
                                             // middle-right, right of "Up" and "Down"
    };
    WindowLayout layoutWindow();
    WindowLayout windowLayout;  // of this pass; main thread

    // ---- server selection panel (DebugerConnect.cpp) ----
    // While the list of endpoints is open, each endpoint's host is probed (one probe at a time
    // per endpoint, at most one every kEndpointProbePeriodMs, stopped when the list closes) and
    // the list shows the last round trip beside each caption: "12.0 ms", "timeout", or "-"
    // before the first answer.
    static constexpr int64_t kEndpointProbePeriodMs = 5000;
    static constexpr int32_t kEndpointProbeTimeoutMs = 2500;
    struct EndpointProbe {
        std::string host;       // the option's ip when the probe started
        std::string shown = "-";
        bool running = false;
        int64_t startedMs = 0;  // steady clock
    };
    std::vector<EndpointProbe> endpointProbes;  // by option index; main thread
    std::shared_ptr<eng::CancellationTokenSource> endpointProbeSrc;  // of the probes under way
    // The probe the list uses: the composite probe unless replaced (tests).
    using EndpointProbeFn = std::function<eng::Task<PingResult>(std::string host, int32_t timeoutMs, eng::CancellationToken)>;
    EndpointProbeFn endpointProbe;
    void runEndpointProbes();
    void stopEndpointProbes();
    eng::Task<void> endpointProbeOnce(size_t index, std::string host, std::shared_ptr<eng::CancellationTokenSource> src);
    // The round-trip column's text for a probe's result.
    static std::string endpointProbeText(const PingResult& r);
    void drawConnectOptions();
    // The server panel as drawConnectOptions lays it out, in pixels: the right end of its row
    // (from the region's left), that row's height, and the right end and height of the endpoint
    // list (0 while it is closed; the spacing above it included).
    struct ConnectPanelExtent {
        float rowRight = 0, rowHeight = 0, listRight = 0, listHeight = 0;
    };
    ConnectPanelExtent connectPanelExtent();
    void connectSelectedServer();
    // The connect status, right-aligned in the window's top strip, and the frame rate beside it
    // (window coordinates).
    void drawConnectStatus();

    // ---- ping probes (DebugerPing.cpp) ----
    // None of these logs; none touches instance state, so a probe may outlive its caller's frame.
    // Composite probe by the configured method (Config::pingMethod, read when the probe starts):
    // Auto the system ping program on the pool, then the engine's echo when it failed; System
    // only the program; Engine only the echo; then the wait that makes a failed probe last
    // timeoutMs. Starts at once on the main thread; resumes there. Fails with
    // eng::OperationCanceledException when the token stops its job or its last wait.
    eng::Task<PingResult> sendTraditionalPing(std::string host, int32_t timeoutMs, eng::CancellationToken token);
    // The method the probes use (Configure sets it). Any thread.
    static PingMethod currentPingMethod();
    // Blocking (a pool thread): the commands of GetPingCommandTable() in order, until one ran.
    PingResult sendAndroidSystemPing(const std::string& host, int32_t timeoutMs, eng::CancellationToken token);
    // Blocking: one program, killed when it has not exited within timeoutMs.
    PingResult runAndroidPingCommand(const PingCommand& command, int32_t timeoutMs);
    // The engine's echo, created, polled every 50 ms and destroyed on the main thread. Never fails:
    // every failure becomes a result.
    eng::Task<PingResult> sendOrvelPing(std::string host, int32_t timeoutMs, eng::CancellationToken token);
    // The ping program's reply wait in whole seconds: timeoutMs rounded up, at least 1.
    static int32_t pingCommandSeconds(int32_t timeoutMs);
    // The programs tried by sendAndroidSystemPing, in order: fileName, and in arguments the part
    // of the argument line before "-c 1 -W <s> <host>" ("" or "ping "). Any thread.
    static std::vector<PingCommand> GetPingCommandTable();
    // Replaces the table (Configure); an empty table restores the built-in one.
    static void setPingCommandTable(std::vector<PingCommand> table);
    // Replaces the method (Configure).
    static void setPingMethod(PingMethod method);
    static eng::Task<PingResult> waitFailedPingTimeout(PingResult result, int64_t startTicks, int32_t timeoutMs,
                                                       eng::CancellationToken token);
    static std::optional<std::string> resolvePingAddress(const std::string& host);
    static std::optional<std::string> getSafePingHost(const std::string& host);
    static std::string getPingOutputSummary(const std::string& output);
    static int64_t parsePingRoundtripMs(const std::string& output);
    static int64_t parsePingSummaryRoundtripMs(const std::string& output);
    static int64_t parsePingNumberAt(const std::string& text, int index);
    // The same readings to the microsecond ("time=0.034 ms" gives 34), -1 for none. A bound such
    // as "time<1 ms" is no time to the microsecond: -1, and the whole milliseconds stand.
    static int64_t parsePingRoundtripUs(const std::string& output);
    static int64_t parsePingSummaryRoundtripUs(const std::string& output);
    static int64_t parsePingNumberUsAt(const std::string& text, int index);

    // ---- auto-ping loop (DebugerAutoPing.cpp) ----
    void startAutoPing(const std::string& host);
    void stopAutoPing(const std::string& status);
    eng::Task<void> autoPingLoop(std::string host, std::shared_ptr<eng::CancellationTokenSource> cancelSrc);
    void drawPingStats();
    const eng::gui::Style& pingStatsLabelStyle();
    // The statistics label's text ("{status}\nsent:{n} recv:{n} loss:{x.x}%", status redacted).
    std::string pingStatsText() const;
    // Average and maximum round trip of the received probes, to the microsecond where known,
    // shown beside the label: "rtt avg:0.034ms max:0.051ms".
    std::string pingRoundTripText() const;
    // A counted probe's round trip in microseconds: roundtripUs, else the whole milliseconds;
    // -1 when the probe knows no time.
    static int64_t pingRoundtripUsOf(const PingResult& r);

    // ---- console filters and copy (DebugerFilters.cpp) ----
    // What the window shows of logList. Off by default (every level shown, no text, no
    // collapsing): then the window draws exactly what it draws without filters.
    struct ConsoleFilter {
        bool showLog = true, showWrn = true, showErr = true;
        std::string text;       // case-insensitive substring of the shown (redacted) line; empty: any
        bool collapse = false;  // identical consecutive lines become one with a count
        bool Active() const { return !showLog || !showWrn || !showErr || !text.empty() || collapse; }
    };
    ConsoleFilter consoleFilter;     // main thread
    bool showConsoleFilters = false;  // the filter panel is open (main thread)
    // Main thread: the shown (redacted) texts of the lines the window shows now, filters applied,
    // in order; a collapsed run carries its count.
    std::vector<std::string> visibleLines() const;
    // Main thread: visibleLines() joined with "\n" to the clipboard; logs how many lines went.
    void copyVisibleLines();
    // Main thread, from OnGUI: the filter panel, when showConsoleFilters is set.
    void drawConsoleFilters();
    // One line of the filtered log view: logList[index], standing for `count` consecutive lines
    // of its level whose shown texts are the same after the "[HH:mm:ss.fff] " stamp.
    struct VisibleRow {
        size_t index = 0;
        int32_t count = 1;
    };
    // Main thread: the rows of the log view under consoleFilter, oldest first. The level and
    // text filters pick the lines; collapsing then joins runs among the picked lines.
    std::vector<VisibleRow> visibleRows() const;
    // A row's text: the line's shown text, followed by " (xN)" for a run of N > 1 lines.
    static std::string visibleRowText(const DebugInfo& line, int32_t count);
    // How many lines of logList each level has; a line's level is its colour (a colour other than
    // the warning's and the error's counts as a log line, as in saved logs). Main thread.
    struct LevelCounts {
        int32_t log = 0, wrn = 0, err = 0;
    };
    static LevelCounts countLevels();
    eng::Rect filterRect{};  // the filter panel; placed at the top right when first drawn

    // ---- triggers (DebugerTriggers.cpp) ----
    // Main thread. Adds the quadrant of pos (screen pixels, origin lower left) to the stroke.
    void addXiangXian(eng::Vec2 pos);
    // Main thread. Ends the stroke: fires the named triggers of its key while logToGUI is set,
    // otherwise runs the unlock check.
    void checkTriggerShowGUI();
    // The quadrant "1" to "4" of pos on a screen of that size; middle lines at width / 2 and
    // height / 2 (integer halves) belong to the left and the lower quadrants.
    static const char* quadrantOf(eng::Vec2 pos, int screenWidth, int screenHeight);
    // The built-in unlock stroke.
    static std::vector<std::string> builtInUnlockSequence();
    // True when one stroke can draw seq: non-empty, every element "1" to "4", none equal to the
    // one before it.
    static bool IsDrawableStroke(const std::vector<std::string>& seq);
    // Main thread: the last frame-rate report ("59.94"), empty before the first one or without
    // an instance. Counted only while logToGUI is set.
    static std::string FrameRateText();
    // Frame-rate counter step over updateInterval/accum/frames/timeleft; main thread.
    void countFrame();
    // The unlock form of checkTriggerShowGUI(): compares the stroke with triggerArr.
    void checkUnlock();
    static inline std::vector<std::string> unlockSequence;  // main thread; empty: built-in
    bool unlockSequenceApplied = false;

private:
    static inline std::mutex& instanceLock = *new std::mutex();  // guards the instance pointer for readers off the main thread
};

namespace detail {
// The layers below the console cannot name it: every program with the console in it hands them
// their hooks before main().
inline const bool kConsoleHooksInstalled = Debuger::InstallHooks();
}  // namespace detail

}  // namespace Base
