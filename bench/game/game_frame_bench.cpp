// What the console costs a game's frame: the frame of examples/game (its own SDL2 window, OpenGL 3
// renderer and Dear ImGui frame; the picture of examples/game/scene.hpp) at 60 frames per second,
// run four ways in one process: the game alone (no eng::host::Step or Gui), the game with the
// console closed (its collapsed form and the status strip), with the console open holding 500
// lines, and with the console's step alone and no GUI pass (what the console costs a game that
// does not draw it). The console is made as the game makes it, without a link (the game's own link
// is left out: without the console's step nothing would drain the main-thread queue it resumes on).
//
// Each iteration is one round: a block of frames of each way, in an order that turns from round
// to round, so that a slow spell of a shared machine falls on all four alike. Each frame is paced
// to the next 1/60 s boundary (a sleep, as the game's SDL_Delay). The main thread's CPU time
// (CLOCK_THREAD_CPUTIME_ID) is read around each frame, from the events to the buffer swap; the
// first frames of a block are left out (the first frame after a switch draws what the switch
// changed). Counters, microseconds per frame, averaged over the measured frames:
//   game_us, closed_us, open_us, step_us  the main thread's CPU time of each way's frame;
//   closed_cost_us, open_cost_us,         closed_us, open_us and step_us minus game_us: the
//   step_cost_us                          console's cost.
// The clock is read twice a frame in every way alike (a read of this clock is a system call, about
// 1.3 us on the VM of the figures in bench/README.md), never around the console's calls alone.
// Needs a display (scripts/bench.sh runs under xvfb-run without one); skipped with a message
// otherwise.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include "Assets/script/Debuger.h"
#include "Assets/script/Monitor/MonitorPanel.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/log.hpp"
#include "Engine/gui/imgui_host.hpp"
#include "Engine/gui/imgui_surface.hpp"
#include "bench/gui/redaction_variants.hpp"
#include "scene.hpp"

namespace {

using Base::Debuger;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280, kHeight = 720;  // the game's window
constexpr int kFps = 60;
constexpr int kBlockFrames = 24;  // frames of one way in a round
constexpr int kSettleFrames = 4;  // of which the first ones are not measured
constexpr int kRounds = 12;       // per repetition: 12 x 4 x 24 frames, 19.2 s

enum Way { kGameAlone, kConsoleClosed, kConsoleOpen, kStepOnly, kWays };

double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The game's window, GL context and ImGui context, with the console made in it; one for the whole
// run, kept to the end (the driver's threads may still run at exit).
struct Game {
    Game() {
        if (!std::getenv("DISPLAY")) {
            error = "no display: run under xvfb-run (scripts/bench.sh does when $DISPLAY is unset)";
            return;
        }
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            error = std::string("SDL_Init: ") + SDL_GetError();
            return;
        }
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
        window = SDL_CreateWindow("game bench", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kWidth, kHeight,
                                  SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
        if (!window) {
            error = std::string("SDL_CreateWindow: ") + SDL_GetError();
            return;
        }
        SDL_GLContext gl = SDL_GL_CreateContext(window);
        if (!gl) {
            error = std::string("SDL_GL_CreateContext: ") + SDL_GetError();
            return;
        }
        ImGui::CreateContext();
        ImGui_ImplSDL2_InitForOpenGL(window, gl);
        ImGui_ImplOpenGL3_Init("#version 130");

        // The console as the game has it (the console and its status strip, its fonts in the
        // game's atlas), without the start-up component's day files.
        eng::host::Install();
        TaskExt::Init();
        Debuger::Config config;
        config.drawnWhenClosed = false;  // as the game: closed, nothing over the game
        Debuger::Configure(config);
        Debuger::Enabled(true);
        Debuger::debugWorking.store(false);
        Monitor::MonitorPanel::Install(false);
        console.emplace(eng::gui::AddConsoleFonts(*ImGui::GetIO().Fonts));
        if (!Debuger::Instance()) {
            error = "no console instance";
            return;
        }
        Debuger::logList.clear();
        std::lock_guard lock(Debuger::toLogQueueLock);
        Debuger::toLogQueue.clear();
        for (const auto& l : gc::bench::TypicalLines(500)) Debuger::toLogQueue.emplace_back(l, Debuger::colorLog);
    }

    // One frame of the game, the console's part as `way` says; the main thread's CPU seconds of
    // it.
    double Frame(Way way) {
        const double start = threadCpuSeconds();
        SDL_Event e;
        while (SDL_PollEvent(&e)) ImGui_ImplSDL2_ProcessEvent(&e);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        ImGui::NewFrame();
        if (way != kGameAlone) {
            if (auto c = Debuger::Instance()) c->isOpen = way == kConsoleOpen;
            eng::host::Step();
        }
        scene.Move(ImGui::GetIO().DeltaTime, kWidth, kHeight);
        scene.Draw("game link: not connected (benchmark)", kWidth);
        // Without the GUI pass (kStepOnly) the next Step ends the console's frame.
        if (way == kConsoleClosed || way == kConsoleOpen) eng::host::Gui(*console);
        ImGui::Render();
        glViewport(0, 0, kWidth, kHeight);
        glClearColor(0.1f, 0.12f, 0.18f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        SDL_GL_SwapWindow(window);
        return threadCpuSeconds() - start;
    }

    SDL_Window* window = nullptr;
    std::optional<eng::gui::ImGuiSurface> console;
    game::Scene scene;
    std::string error;
};

Game& game() {
    static Game* g = new Game();
    return *g;
}

void BM_GameFrame60Fps(benchmark::State& state) {
    Game& g = game();
    if (!g.error.empty()) {
        state.SkipWithError(g.error.c_str());
        return;
    }
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / kFps);
    auto next = Clock::now();
    std::array<double, kWays> cpu{};
    long measured = 0;  // frames of each way
    long round = 0;
    // Paces the loop to the next frame boundary; a late frame starts the count again from now.
    const auto pace = [&] {
        next += interval;
        const auto now = Clock::now();
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    };
    // The console opened once first takes the 500 queued lines into its view.
    for (int i = 0; i < kBlockFrames; ++i) {
        g.Frame(kConsoleOpen);
        pace();
    }
    for (auto _ : state) {
        for (int k = 0; k < kWays; ++k) {
            const auto way = static_cast<Way>((k + round) % kWays);
            for (int i = 0; i < kBlockFrames; ++i) {
                const double t = g.Frame(way);
                if (i >= kSettleFrames) cpu[way] += t;
                pace();
            }
        }
        ++round;
        measured += kBlockFrames - kSettleFrames;
    }
    if (Debuger::logList.size() != 500) {
        state.SkipWithError("the console does not hold 500 lines");
        return;
    }
    const auto us = [&](double seconds) { return seconds / static_cast<double>(measured) * 1e6; };
    state.counters["game_us"] = us(cpu[kGameAlone]);
    state.counters["closed_us"] = us(cpu[kConsoleClosed]);
    state.counters["open_us"] = us(cpu[kConsoleOpen]);
    state.counters["closed_cost_us"] = us(cpu[kConsoleClosed] - cpu[kGameAlone]);
    state.counters["open_cost_us"] = us(cpu[kConsoleOpen] - cpu[kGameAlone]);
    state.counters["step_us"] = us(cpu[kStepOnly]);
    state.counters["step_cost_us"] = us(cpu[kStepOnly] - cpu[kGameAlone]);
}
BENCHMARK(BM_GameFrame60Fps)->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    eng::enginelog::SetOutputEnabled(false);
    const auto data = std::filesystem::temp_directory_path() / ("gc-bench-game-" + std::to_string(::getpid()));
    eng::app::SetPersistentDataPath(data.string());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    return 0;
}
