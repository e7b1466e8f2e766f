// gateway-console: a console for testing and watching a game client's link to its gateway.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>

#include "Assets/script/Launch.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/log.hpp"
#include "Engine/core/settings.hpp"
#include "Engine/core/world.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/gui/headless.hpp"
#include "Engine/gui/screen_size.hpp"
#if GC_HAVE_WINDOW
#include "Engine/gui/window.hpp"
#endif

namespace {
eng::FrameLoop* gLoop = nullptr;
extern "C" void onSignal(int) {
    if (gLoop) gLoop->RequestStop();
}
}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"gateway-console: tests and watches a game client's link to its gateway server"};
    bool headless = false;
    double runFor = 0;
    int fps = 60;
    std::string dataDir;
    std::string screenSize = "1280x800";
    std::string screenshot;
    int frames = 0;
    cli.add_flag("--headless", headless, "Run without a window; the console is printed to standard output");
    cli.add_option("--screen", screenSize, "Window (or headless screen) size WxH")
        ->capture_default_str()
        ->check([](const std::string& v) {
            int w = 0, h = 0;
            return eng::gui::ParseScreenSize(v, w, h) ? std::string() : "expected WxH, e.g. 1280x800";
        });
    cli.add_option("--screenshot", screenshot, "Draw --frames frames in the window, write the last one to FILE.png and quit");
    cli.add_option("--frames", frames, "Quit after N frames (with --screenshot: the frame to capture, default 5)")
        ->check(CLI::PositiveNumber);
    cli.add_option("--run-for", runFor, "Quit cleanly after SECONDS (0: run until Ctrl-C)")->check(CLI::NonNegativeNumber);
    cli.add_option("--fps", fps, "Frames per second of the frame loop")->check(CLI::Range(1, 1000));
    cli.add_option("--data-dir", dataDir, "Folder for settings and log files (default: $XDG_DATA_HOME/gateway-console)");
    cli.set_version_flag("--version", "gateway-console " + eng::app::Version());
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return cli.exit(e);
    }
    if (!dataDir.empty()) eng::app::SetPersistentDataPath(dataDir);
    int screenW = 1280, screenH = 800;
    eng::gui::ParseScreenSize(screenSize, screenW, screenH);
    eng::screen::SetSize(screenW, screenH);
    if (!screenshot.empty() && frames == 0) frames = 5;

    // A window when a display is there and none was declined; headless otherwise.
    eng::gui::HeadlessBackend headlessBackend;
    eng::FrameBackend* backend = &headlessBackend;
#if GC_HAVE_WINDOW
    std::optional<eng::gui::WindowBackend> window;
    if (!headless && eng::gui::DisplayAvailable()) {
        eng::gui::WindowOptions options;
        options.width = screenW;
        options.height = screenH;
        options.screenshotPath = screenshot;
        options.screenshotFrame = frames;
        window.emplace(options);
        if (window->Open()) {
            backend = &*window;
        } else {
            std::cerr << "gateway-console: " << window->Error() << "; running headless\n";
            window.reset();
        }
    }
    const bool windowed = window.has_value();
#else
    const bool windowed = false;
#endif
    if (!screenshot.empty() && !windowed) {
        std::cerr << "gateway-console: --screenshot needs a window (a display, and no --headless)\n";
        return 2;
    }

    eng::FrameLoop loop(fps);
    loop.Install();
    loop.SetBackend(backend);
    gLoop = &loop;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    auto first = eng::World::Get().CreateEntity("Launch");
    first->AddComponent<Launch>();

    const auto start = std::chrono::steady_clock::now();
    int framesRun = 0;
    loop.Run([&] {
        if (frames > 0 && ++framesRun >= frames) return true;
        return runFor > 0 && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(runFor);
    });

    eng::settings::Save();
    gLoop = nullptr;
#if GC_HAVE_WINDOW
    if (!screenshot.empty() && !(window && window->ScreenshotWritten())) {
        std::cerr << "gateway-console: no screenshot written" << (window ? ": " + window->Error() : std::string()) << "\n";
        return 1;
    }
#endif
    return 0;
}
