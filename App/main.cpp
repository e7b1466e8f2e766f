// gateway-console: a console for testing and watching a game client's link to its gateway.
#include <CLI/CLI.hpp>
#include <asio/signal_set.hpp>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "App/connect_driver.hpp"
#include "App/connect_retry.hpp"
#include "App/endpoint_options.hpp"
#include "App/fail_if.hpp"
#include "App/headless_console.hpp"
#include "App/jsonl_output.hpp"
#if GC_HAVE_METRICS
#include "App/link_metrics.hpp"
#include "App/web_config.hpp"
#endif
#include "App/option_checks.hpp"
#include "Assets/script/Debuger.h"
#include "Assets/script/Launch.h"
#include "Assets/script/Monitor/ExportBundle.h"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Monitor/MonitorJson.h"
#include "Assets/script/Monitor/MonitorPanel.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/log.hpp"
#include "Engine/core/network.hpp"
#include "Engine/core/settings.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/headless.hpp"
#include "Engine/gui/screen_size.hpp"
#include "Engine/runtime/executor.hpp"
#include "Engine/runtime/io.hpp"
#if GC_HAVE_WINDOW
#include "Engine/gui/window.hpp"
#endif
#if GC_HAVE_SIM
#include "Tools/gateway-sim/gateway_sim.hpp"
#endif

namespace {

// Main reads it once, before the --endpoint options; unset and empty both mean no overrides.
constexpr const char* kEndpointEnv = "GATEWAY_CONSOLE_ENDPOINT";

// Unfolds the console's endpoint list once the console is up and a --connect has been made.
struct EndpointListOpener : eng::Behaviour {
    // Null when no --connect was given (or set by --demo); the list then opens without waiting for
    // a press.
    std::shared_ptr<app::ConnectDriver> driver;
    void Update() override {
        // Returning leaves the component in place, so the test is repeated at the next Update
        // until the driver is done.
        if (driver && !driver->Done()) return;
        auto console = Base::Debuger::Instance();
        // The console may not exist yet, or may be gone already; this too is tried again at the
        // next Update.
        if (!eng::IsAlive(console)) return;
        console->showConnectOptions = true;
        // Ends the component after one opening. If it stayed, it would set the flag again at every
        // Update and the list could not be kept closed.
        eng::World::Get().Destroy(GetEntity());
    }
};

const char* kDescription =
    "gateway-console: tests and watches a game client's link to its gateway server.\n"
    "It connects over TCP with the gateway's framed protocol (handshake, heartbeats, close notices,\n"
    "retries and reconnection), shows a time-stamped debug console (a window, or standard output\n"
    "with --headless) and keeps one log file per day in DATA/logs, and pings the gateway host.\n"
    "The endpoints SEA, SEA-IP and EU are built in; point them elsewhere with --endpoint or the\n"
    "environment variable GATEWAY_CONSOLE_ENDPOINT=\"NAME=HOST:PORT[,NAME=HOST:PORT...]\".\n"
    "Exit codes: 0 after a clean quit (--run-for, Ctrl-C, SIGTERM, SIGHUP, window closed), 2 for bad\n"
    "options, 1 when something asked for could not be done (screenshot, stats file, export, metrics\n"
    "address), 3 when a --fail-if gate was violated (and nothing else failed).";

}  // namespace

// Works in stages whose order matters: read and check the options, settle the endpoints, choose
// window or headless, build the loop and its components, run, then write the results. Refusals
// before the loop return 2, or 1 when the metrics address cannot be served. After the loop a
// failed write only sets rc, so the later outputs are still attempted.
int main(int argc, char** argv) {
    CLI::App cli{kDescription, "gateway-console"};
    cli.get_formatter()->column_width(34);
    bool headless = false, demo = false, noRedact = false, jsonl = false, monitorOpen = false;
    double runFor = 0;
    double uiScale = 0;  // 0: the stored one
    bool endpointList = false, connectOnce = false;
    int fps = 60;
    std::string dataDir, screenSize = "1280x800", screenshot, connectName, statsJson, reachability = "auto",
                unlockGesture, exportDir, pingMethod = "auto";
    std::vector<std::string> endpoints, failIf;
    std::string metricsAddress, webConfig, histogramBuckets;
    // 0 stands for no frame limit. With --screenshot it is replaced by 5 further down, before the
    // window options and the loop's stop test read it.
    int frames = 0;
    cli.add_flag("--headless", headless, "Run without a window; the console is printed to standard output "
                                         "(also the default when no display is available)");
    cli.add_flag("--demo", demo, "Start a local gateway simulator on 127.0.0.1 (a free port), point SEA, SEA-IP and EU "
                                 "at it, use --reachability lan and connect to SEA");
    cli.add_option("--connect", connectName, "Right after start-up, choose this endpoint (SEA, SEA-IP or EU) in the panel "
                                             "and press Connect");
    cli.add_flag("--connect-once", connectOnce,
                 "Make the --connect request once: when the link gives up or is closed, stay down (the window's "
                 "behaviour). Without it a headless console presses Connect again after a pause that doubles from "
                 "1 s up to 60 s, for as long as it runs");
    cli.add_option("--endpoint", endpoints, "Point an endpoint elsewhere: NAME=HOST:PORT, NAME one of SEA, SEA-IP, EU; "
                                            "IPv6 as [ADDR]:PORT; repeatable")
        ->type_name("NAME=HOST:PORT");
    cli.add_option("--reachability", reachability,
                   "Network reachability the link reports: auto reads the machine's interfaces (reachable when an "
                   "interface other than loopback is up with an address; a machine with only loopback reads as "
                   "not reachable, and then the heartbeat closes every link), lan, carrier, none")
        ->capture_default_str()
        ->check(CLI::IsMember({"auto", "lan", "carrier", "none"}));
    cli.add_option("--ping-method", pingMethod,
                   "How the gateway host is pinged, by the automatic pings and the endpoint list alike: auto runs "
                   "the system's ping program and sends the console's own ICMP echo only when the program fails; "
                   "system only the program; engine only the echo (a datagram ICMP socket where "
                   "net.ipv4.ping_group_range allows it, else a raw one, which needs CAP_NET_RAW). The statistics, "
                   "--jsonl and the metrics say which of the two gave each figure")
        ->type_name("METHOD")
        ->capture_default_str()
        ->check([](const std::string& v) { return app::CheckPingMethod(v); });
    cli.add_option("--run-for", runFor, "Quit cleanly after SECONDS (0: run until Ctrl-C or the window is closed)")
        ->check([](const std::string& v) { return app::CheckSeconds(v); });
    cli.add_option("--stats-json", statsJson, "At exit, write the ping, connect and heartbeat statistics and the link "
                                              "monitor's (round trips, timed-out echoes, ping loss, outages) to FILE as "
                                              "JSON (- for standard output); host names and addresses as they are");
    cli.add_flag("--jsonl", jsonl, "Headless only: standard output carries one JSON object per event instead of the "
                                   "console's text (log line, connection state, heartbeat result, ping result), each "
                                   "with its UTC time");
    cli.add_option("--export", exportDir, "Headless only: at exit (--run-for, Ctrl-C, SIGTERM) write the console's "
                                          "lines, the statistics JSON and the timeline of events to DIR (created "
                                          "when missing): log.txt, stats.json, timeline.jsonl")
        ->type_name("DIR");
    cli.add_option("--metrics", metricsAddress,
                   "Serve the link monitor's figures in the Prometheus text format on http://HOST:PORT/metrics, "
                   "the link's series for the endpoint of the last Connect (none before one) and labelled with "
                   "its name; HOST a numeric address (127.0.0.1, [::1], "
                   "0.0.0.0 for every interface), PORT 0 picks a free port (printed on standard error)")
        ->type_name("HOST:PORT");
    cli.add_option("--web-config", webConfig,
                   "With --metrics: TLS and basic authentication for the metrics endpoint, from the YAML web "
                   "configuration file Prometheus exporters share (tls_server_config: cert_file, key_file, "
                   "client_auth_type, client_ca_file, min_version, max_version; basic_auth_users: user names "
                   "and bcrypt hashes); a file that cannot be used stops the console with exit code 2")
        ->type_name("FILE");
    cli.add_option("--histogram-buckets", histogramBuckets,
                   "With --metrics: the upper bounds in seconds of the heartbeat and ping round-trip histograms, "
                   "strictly increasing and positive, comma-separated (default "
                   "0.00005,0.0001,0.00025,0.0005,0.001,0.0025,0.005,0.01,0.025,0.05,0.1,0.25,0.5,1,2.5,5)")
        ->type_name("S,S,...");
    cli.add_option("--fail-if", failIf,
                   std::string("At exit, fail the run (exit code 3, one line per violated gate on standard error, "
                               "\"checks\" in the statistics JSON) when KEY OP VALUE holds over the whole run, OP "
                               "one of > >= < <= == !=, e.g. heartbeat.p95>50ms, ping.loss>1%, outages>0, "
                               "state!=connected; repeatable. Keys: ") +
                       app::FailIfKeysHelp())
        ->type_name("EXPR");
    cli.add_flag("--monitor", monitorOpen, "Open the link monitor window at start-up (it can be opened and closed "
                                           "from the status strip above the console)");
    cli.add_option("--data-dir", dataDir, "Folder for the settings and the daily log files "
                                          "(default $XDG_DATA_HOME/gateway-console, else ~/.local/share/gateway-console)");
    cli.add_option("--screen", screenSize, "Window (or headless screen) size WxH")
        ->capture_default_str()
        ->check([](const std::string& v) {
            // Only whether the text parses matters here, so w and h are thrown away; the real size
            // is parsed from the same string after all the checks. CLI11 takes an empty string as
            // "valid" and other text as the error.
            int w = 0, h = 0;
            return eng::gui::ParseScreenSize(v, w, h) ? std::string() : "expected WxH, e.g. 1280x800, not " + app::QuoteValue(v);
        });
    cli.add_option("--ui-scale", uiScale, "Scale of the window's text and sizes, 0.5 to 3 (default 1); kept for the next "
                                          "start, and changed in the window with Ctrl +, Ctrl - and Ctrl 0")
        ->check([](const std::string& v) { return app::CheckUiScale(v); });
    cli.add_flag("--endpoint-list", endpointList, "Open the console's endpoint list at start-up, where each endpoint's "
                                                  "round trip shows beside its name");
    cli.add_option("--fps", fps, "Frames per second of the frame loop; headless, the most it runs: a frame runs only when something is due (a line, a timer, a result) and the loop sleeps otherwise")->capture_default_str()->check([](const std::string& v) {
        return app::CheckWholeNumber(v, 1, 1000, "frames per second");
    });
    cli.add_option("--screenshot", screenshot, "Draw --frames frames in the window, write the last one to FILE.png, quit");
    // The lower bound of 1 keeps 0 free to mean "not given" in the code below.
    cli.add_option("--frames", frames, "Quit after N frames (with --screenshot: the frame to capture, default 5)")
        ->check([](const std::string& v) { return app::CheckWholeNumber(v, 1, std::numeric_limits<int>::max(), "frames"); });
    cli.add_flag("--no-redact", noRedact, "Headless output (text, --jsonl, --export) shows host names, addresses "
                                          "and ports as they are (the window and the default output hide them)");
    cli.add_option("--unlock-gesture", unlockGesture,
                   "Lock the named triggers until this quadrant sequence (e.g. 2,4,1,3) is drawn on the screen");
    cli.set_version_flag("--version", "gateway-console " + eng::app::Version());
    try {
        // CLI11 throws for --help and --version as well as for bad options, so all of them leave
        // through the catch before anything has been started.
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end with 0; every bad option with 2.
        return cli.exit(e) == 0 ? 0 : 2;
    }

    // Options given with an empty value ask for something that cannot be done.
    const std::pair<const char*, const std::string*> named[] = {
        {"--connect", &connectName}, {"--unlock-gesture", &unlockGesture}, {"--data-dir", &dataDir},
        {"--stats-json", &statsJson}, {"--export", &exportDir},         {"--screenshot", &screenshot},
        {"--metrics", &metricsAddress}, {"--web-config", &webConfig}, {"--histogram-buckets", &histogramBuckets}};
    // From here on an empty string means "option not given". Without this check, --stats-json ''
    // would pass as if the option were absent and the run would end with 0 and no file; cli.count
    // tells the two cases apart.
    for (const auto& [option, value] : named)
        if (cli.count(option) > 0 && value->empty()) {
            std::cerr << "gateway-console: " << option << " needs a value, not ''\n";
            return 2;
        }

    // Endpoints: built-in table, then the environment, then --endpoint, later ones winning.
    std::vector<app::EndpointOverride> overrides;
    try {
        // An empty variable is treated like an unset one, so it can be blanked without an error.
        if (const char* env = std::getenv(kEndpointEnv); env && *env) overrides = app::ParseEndpointList(env);
    } catch (const std::invalid_argument& e) {
        // The environment has a try block of its own so that the message can name the variable; a
        // bad --endpoint is reported without it.
        std::cerr << "gateway-console: " << kEndpointEnv << ": " << e.what() << "\n";
        return 2;
    }
    try {
        for (const auto& e : endpoints) overrides.push_back(app::ParseEndpointOverride(e));
    } catch (const std::invalid_argument& e) {
        std::cerr << "gateway-console: " << e.what() << "\n";
        return 2;
    }
    if (cli.count("--connect") > 0 && connectName != "SEA" && connectName != "SEA-IP" && connectName != "EU") {
        std::cerr << "gateway-console: --connect takes SEA, SEA-IP or EU, not " << app::QuoteValue(connectName) << "\n";
        return 2;
    }
    // The console's configuration, applied in one record once the endpoints are known.
    Base::Debuger::Config consoleConfig;
    // Falls back to Auto when the parser gives no method for the text.
    consoleConfig.pingMethod = Base::ParsePingMethod(pingMethod).value_or(Base::PingMethod::Auto);
    if (cli.count("--unlock-gesture") > 0) {
        std::vector<std::string> seq;
        std::string::size_type start = 0;
        // Splits at the commas. "2,4,1,3" gives "2" from position 0, then start moves to 2, 4 and
        // 6; at 6 no comma is left, so "3" is added and the loop ends. An empty item, as in
        // "2,,4", is kept as an empty string for IsDrawableStroke to judge.
        for (;;) {
            auto comma = unlockGesture.find(',', start);
            // For the last item comma is npos and the length comes out far too large; substr cuts
            // it at the end of the string.
            seq.push_back(unlockGesture.substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (!Base::Debuger::IsDrawableStroke(seq)) {
            std::cerr << "gateway-console: --unlock-gesture needs quadrant numbers 1 to 4 without the same number "
                         "twice in a row, e.g. 2,4,1,3, not "
                      << app::QuoteValue(unlockGesture) << "\n";
            return 2;
        }
        // The requirement and the sequence are set together, and only after the sequence has
        // passed the check, so a gesture is never required that cannot be drawn.
        consoleConfig.unlockGestureRequired = true;
        consoleConfig.unlockSequence = std::move(seq);
    }

    // Parsed now and evaluated after the loop, so a mistyped gate ends the program at once and not
    // at the end of a long run.
    std::vector<app::FailIfGate> gates;
#if GC_HAVE_METRICS
    // Keeps its defaults unless --web-config fills it; moved into the server when that is created.
    app::MetricsHttpOptions metricsOptions;
#endif
    try {
        for (const auto& expression : failIf) gates.push_back(app::ParseFailIf(expression));
#if GC_HAVE_METRICS
        // The result is dropped, as the call is made for its exception: a malformed address ends
        // here with exit code 2, while a well-formed one that cannot be listened on fails later
        // with 1.
        if (!metricsAddress.empty()) app::ParseMetricsAddress(metricsAddress);
        // Both options only shape the metrics endpoint. Given without --metrics they are refused,
        // not ignored, so nobody runs without the TLS or the buckets they asked for.
        for (const char* option : {"--web-config", "--histogram-buckets"})
            if (cli.count(option) > 0 && metricsAddress.empty())
                throw std::invalid_argument(std::string(option) + " is for the metrics endpoint (add --metrics HOST:PORT)");
        // Set before the monitor subscribes to the link further down, so the bounds are in place
        // before the first round trip is counted.
        if (!histogramBuckets.empty())
            Monitor::LinkMonitor::Get().SetRoundTripBuckets(app::ParseHistogramBuckets(histogramBuckets));
        if (!webConfig.empty()) {
            try {
                metricsOptions = app::LoadWebConfig(webConfig);
            } catch (const std::invalid_argument& e) {
                // Thrown again with the option and the file name in front; the outer catch prints
                // it and returns 2.
                throw std::invalid_argument("--web-config " + webConfig + ": " + e.what());
            }
        }
#else
        // The options are registered in every build, so a build without metrics has to refuse them
        // here; otherwise they would be accepted and do nothing.
        if (!metricsAddress.empty() || !webConfig.empty() || !histogramBuckets.empty())
            throw std::invalid_argument("--metrics, --web-config, --histogram-buckets: this build has no metrics endpoint "
                                        "(built with GC_BUILD_METRICS=OFF)");
#endif
    } catch (const std::invalid_argument& e) {
        std::cerr << "gateway-console: " << e.what() << "\n";
        return 2;
    }

    // Must come before the first use of the folder: the stored window scale is read from the
    // settings and the engine's log folder is created under this path, both further down.
    if (!dataDir.empty()) eng::app::SetPersistentDataPath(dataDir);
    int screenW = 1280, screenH = 800;
    // The return value can be ignored: the text is either the default or has passed the option's
    // check. The numbers before it are only starting values.
    eng::gui::ParseScreenSize(screenSize, screenW, screenH);
    eng::screen::SetSize(screenW, screenH);
    // A --frames that was given is kept. The same number tells the window which frame to capture
    // and the loop when to stop.
    if (!screenshot.empty() && frames == 0) frames = 5;

#if GC_HAVE_SIM
    std::unique_ptr<gcsim::GatewaySim> sim;
    if (demo) {
        gcsim::SimOptions simOptions;
        simOptions.host = "127.0.0.1";
        // Port 0 lets the system pick a free one, so the real number is known only after Start and
        // is asked for with Port().
        simOptions.port = 0;
        sim = std::make_unique<gcsim::GatewaySim>(simOptions);
        const std::string where = sim->Start();
        const int port = sim->Port();
        // Added last, so the simulator wins over the environment and --endpoint for all three
        // names.
        for (const char* name : {"SEA", "SEA-IP", "EU"}) overrides.push_back({name, "127.0.0.1", port});
        // A machine with only loopback would read as not reachable under auto, and the heartbeat
        // would close the link to the local simulator. A mode of lan, carrier or none stays as
        // chosen.
        if (reachability == "auto") reachability = "lan";
        // Filling in the name is enough to make the demo connect: the ConnectDriver below is
        // created whenever it is not empty.
        if (connectName.empty()) connectName = "SEA";
        std::cerr << "gateway-console: demo gateway listening on " << where << "\n";
    }
#else
    if (demo) {
        std::cerr << "gateway-console: this build has no gateway simulator for --demo\n";
        return 2;
    }
#endif
    // The overrides are complete only here, after --demo has had its turn, so the table must not
    // be built earlier.
    consoleConfig.connectOptions = app::ApplyEndpointOverrides(Base::Debuger::BuiltInConnectOptions(), overrides);
    Base::Debuger::Configure(std::move(consoleConfig));
    eng::network::ForceReachability(eng::network::ParseReachabilityMode(reachability));

    // A window when a display is there and none was declined; headless otherwise.
    eng::gui::HeadlessBackend headlessBackend;
    // Points at one of two locals declared before the loop, so whichever backend is chosen
    // outlives the loop that uses it.
    eng::FrameBackend* backend = &headlessBackend;
#if GC_HAVE_WINDOW
    // Empty means headless. It stays empty with --headless or without a display, and is emptied
    // again when opening fails.
    std::optional<eng::gui::WindowBackend> window;
    if (!headless && eng::gui::DisplayAvailable()) {
        eng::gui::WindowOptions options;
        options.width = screenW;
        options.height = screenH;
        options.screenshotPath = screenshot;
        options.screenshotFrame = frames;
        // The window's scale: the one given (and kept), else the one kept last time.
        constexpr const char* kUiScaleKey = "ui_scale_percent";
        // Kept as a whole percentage: 1.25 is stored as 125 and read back as 1.25. Rounding
        // matters, since 1.15 * 100 is slightly below 115 in a double and a plain cast would store
        // 114.
        if (uiScale > 0) eng::settings::SetInt(kUiScaleKey, static_cast<int>(std::lround(uiScale * 100)));
        options.uiScale = static_cast<float>(eng::settings::GetInt(kUiScaleKey, 100)) / 100.0f;
        // Stores a scale changed in the window under the same key, so the next start without
        // --ui-scale picks it up.
        options.onUiScaleChanged = [](float scale) {
            eng::settings::SetInt(kUiScaleKey, static_cast<int>(std::lround(scale * 100)));
        };
        window.emplace(options);
        if (window->Open()) {
            backend = &*window;
        } else {
            std::cerr << "gateway-console: " << window->Error() << "; running headless\n";
            // Clearing it makes windowed false below, so a display that could not be used gives
            // the same set-up as --headless; backend still points at the headless one.
            window.reset();
        }
    }
    const bool windowed = window.has_value();
#else
    const bool windowed = false;
#endif
    // Headless, the pool's blocking jobs are the ping program (one at a time), a probe per
    // endpoint of an opened list and a name lookup; four threads serve them, where the window
    // keeps the default (one per hardware thread, at least eight).
    if (!windowed) eng::SetPoolSize(4);
    // Can be decided only now, since a window may also be missing because it failed to open.
    if (!screenshot.empty() && !windowed) {
        std::cerr << "gateway-console: --screenshot needs a window (a display, and no --headless)\n";
        return 2;
    }
    // Tests the mode that was reached, not the flag: without a display these options work even
    // when --headless was not given.
    if (windowed && (jsonl || !exportDir.empty())) {
        std::cerr << "gateway-console: " << (jsonl ? "--jsonl" : "--export")
                  << " is for headless mode (add --headless)\n";
        return 2;
    }

#if GC_HAVE_METRICS
    // Null without --metrics. The endpoint component below keeps a plain pointer to this server,
    // so it has to stay alive for as long as the loop runs.
    std::unique_ptr<app::MetricsServer> metrics;
    if (!metricsAddress.empty()) {
        // No endpoint is watched before the first Connect press (MetricsEndpointLabel).
        try {
            // Listening starts in the constructor, so a port already in use shows up here, before
            // the loop and its components exist, and ends the program with 1.
            metrics = std::make_unique<app::MetricsServer>(metricsAddress, "", std::move(metricsOptions));
        } catch (const std::exception& e) {
            std::cerr << "gateway-console: " << e.what() << "\n";
            return 1;
        }
        // Url() carries the port really listened on, which is how a user who asked for port 0
        // learns it.
        std::cerr << "gateway-console: metrics on " << metrics->Url() << "\n";
    }
#endif

    eng::FrameLoop loop(fps);
    loop.Install();
    loop.SetBackend(backend);
    // Without a window nothing needs a frame but what is due (a line to print, a continuation, a
    // timer of a component, the end of --run-for): the loop sleeps in between, --fps its bound.
    loop.SetOnDemand(!windowed);
    // Ctrl-C, SIGTERM, and SIGHUP (a terminal or ssh session that went away) end the console with
    // its statistics written. Taken on the I/O thread, which wakes the loop however it sleeps.
    asio::signal_set signals(eng::Io(), SIGINT, SIGTERM, SIGHUP);
    // The handler runs on the I/O thread and only asks the loop to stop; the statistics and files
    // are then written by main. An error means the wait was cancelled, for instance because
    // signals is being destroyed, and then loop may be gone and is not touched.
    signals.async_wait([&loop](const std::error_code& error, int) {
        if (!error) loop.RequestStop();
    });

    if (!windowed) {
        // Standard output carries the console (engine messages reach it through the console's
        // hook); the engine's own output goes to DATA/engine/ (a file a day), not doubling every line.
        std::error_code ec;
        // The error_code form is used so that a folder that cannot be created does not throw out
        // of main.
        std::filesystem::create_directories(eng::app::PersistentDataPath(), ec);
        eng::enginelog::SetOutputFolder(eng::app::PersistentDataPath() + "/engine");
        // Exactly one of the two outputs is set up, and before Launch is added. Further down the
        // same flag chooses which of them is flushed.
        if (jsonl) {
            app::JsonLinesOptions jsonOptions;
            jsonOptions.redact = !noRedact;
            app::StartJsonLines(jsonOptions);
            eng::World::Get().CreateEntity("[JsonLines]")->AddComponent<app::JsonLinesOutput>();
        } else {
            app::HeadlessConsoleOptions consoleOptions;
            consoleOptions.redact = !noRedact;
            // Colour only on a terminal, so a pipe or file gets plain text. NO_COLOR turns it off
            // whenever it is set, even to an empty value.
            consoleOptions.colour = isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr;
            app::StartHeadlessConsole(consoleOptions);
            eng::World::Get().CreateEntity("[HeadlessConsole]")->AddComponent<app::HeadlessConsole>();
        }
    }
    // The monitor hears the link from its first attempt on.
    Monitor::LinkMonitor::SubscribeToLink();
    auto first = eng::World::Get().CreateEntity("Launch");
    first->AddComponent<Launch>();
    // The status strip above the console and the link monitor window (closed unless --monitor).
    Monitor::MonitorPanel::Install(monitorOpen);
    std::shared_ptr<app::ConnectDriver> driver;
    // Stays null without a name; the retry and the endpoint list opener below both allow for that.
    if (!connectName.empty()) driver = eng::World::Get().CreateEntity("[ConnectDriver]")->AddComponent<app::ConnectDriver>(connectName);
    // Retrying is for unattended runs only: in a window the user can press Connect again, and
    // --connect-once asks for a single attempt.
    if (driver && !windowed && !connectOnce)
        eng::World::Get().CreateEntity("[ConnectRetry]")->AddComponent<app::ConnectRetry>(driver, connectName);
    // The driver is handed over before loop.Run starts. A null one makes the opener wait for the
    // console alone.
    if (endpointList) eng::World::Get().CreateEntity("[EndpointList]")->AddComponent<EndpointListOpener>()->driver = driver;
#if GC_HAVE_METRICS
    if (metrics) eng::World::Get().CreateEntity("[MetricsEndpoint]")->AddComponent<app::MetricsEndpointLabel>(metrics.get());
#endif

    const auto start = std::chrono::steady_clock::now();
    int framesRun = 0;
    // The cap of 1e9 seconds, about 31 years, keeps the conversion from overflowing: a 64-bit
    // count of nanoseconds ends near 9.2e9 seconds, and a larger --run-for would give a
    // meaningless end time.
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::min(runFor, 1e9)));
    // Returning true ends the run. The frame limit is tested before the time limit, so with both
    // given the first one reached wins.
    loop.Run([&] {
        if (frames > 0) {
            // Counted before comparing, so --frames 5 stops at the fifth call and --frames 1 at
            // the first.
            if (++framesRun >= frames) return true;
            // A loop that runs on demand would sleep when nothing is due and the count would stand
            // still; each counted frame therefore asks for the next.
            eng::frame::Request();
        }
        if (runFor <= 0) return false;
        if (std::chrono::steady_clock::now() >= end) return true;
        // Wakes a sleeping loop at the end time. Without it a quiet headless run would go on until
        // something else caused a frame.
        eng::frame::RequestAt(end);
        return false;
    });

    // The console's last lines first: "--stats-json -" puts the statistics after them.
    if (!windowed) {
        if (jsonl) app::FlushJsonLines();
        else app::FlushHeadlessConsole();
    }
    int rc = 0;
    bool gateViolated = false;
    if (!gates.empty()) {
        // One snapshot serves all the gates, so they are judged on the same figures even if the
        // link's state is still changing.
        const auto snapshot = Monitor::LinkMonitor::Get().Snapshot();
        std::vector<app::FailIfResult> results;
        for (const auto& gate : gates) {
            results.push_back(app::EvaluateFailIf(gate, snapshot));
            // A gate names what must not happen, so passed is false when its expression held:
            // outages>0 fails a run that had two. The loop goes on, to report each violated gate.
            if (!results.back().passed) {
                std::cerr << app::FailIfLine(results.back()) << "\n";
                gateViolated = true;
            }
        }
        // Has to come before the statistics are written, or "checks" would be missing from the
        // file.
        Monitor::SetStatsJsonSection("checks", app::FailIfJson(results));
    }
    if (!statsJson.empty()) {
        std::string error;
        if (!Monitor::WriteStatsJson(statsJson, &error)) {
            std::cerr << "gateway-console: cannot write " << statsJson << ": " << error << "\n";
            // Only noted, so that the export and the settings are still written.
            rc = 1;
        }
    }
    if (!exportDir.empty()) {
        std::string error;
        // The second argument asks for hidden host names and addresses, hence the negated flag.
        if (!Monitor::WriteExportBundle(exportDir, !noRedact, &error)) {
            std::cerr << "gateway-console: cannot write the export to " << exportDir << ": " << error << "\n";
            rc = 1;
        }
    }
    // Called explicitly because _Exit below runs no destructors or exit handlers that could do it.
    eng::settings::Save();
#if GC_HAVE_WINDOW
    // The frame may never have been drawn, for example when Ctrl-C or closing the window ended the
    // run before it was reached.
    if (!screenshot.empty() && !(window && window->ScreenshotWritten())) {
        std::cerr << "gateway-console: no screenshot written" << (window ? ": " + window->Error() : std::string()) << "\n";
        return 1;
    }
#endif
#if GC_HAVE_SIM
    // Stopped after the statistics and the export are written, so the simulator's going away
    // cannot show up in them.
    if (sim) sim->Stop();
#endif
    // A failed write takes precedence: with a violated gate and an unwritable stats file the code
    // stays 1, and 3 means that the gates alone failed.
    if (rc == 0 && gateViolated) rc = 3;
    // The channel and its sockets are not closed at exit (they end with the process); skip the
    // static destructors that would race with the I/O thread still completing their operations.
    std::fflush(stdout);
    // _Exit need not write out stdio buffers, so both streams are flushed by hand; text still
    // buffered could otherwise be lost when output goes to a pipe or file.
    std::fflush(stderr);
    std::_Exit(rc);
}
