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
    cli.add_flag("--headless", headless, "Run without a window; the console is printed to standard output");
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

    eng::FrameLoop loop(fps);
    loop.Install();
    gLoop = &loop;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    auto first = eng::World::Get().CreateEntity("Launch");
    first->AddComponent<Launch>();

    const auto start = std::chrono::steady_clock::now();
    loop.Run([&] {
        return runFor > 0 && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(runFor);
    });

    eng::settings::Save();
    gLoop = nullptr;
    return 0;
}
