// CPU time per frame of the console window drawn by the windowed backend at 60 frames per second
// with 500 lines, against the same window drawing empty frames at the same pace, and against the
// same console drawn in every frame (drawEveryFrame: the window before it skipped frames whose
// picture was already on screen).
//
// Each iteration is one frame of a paced loop: the frame, then the wait for the next 1/60 s
// boundary on the main-thread queue, as the frame loop does. Counters per frame:
//   cpu_ms       CPU time of the whole process (main thread plus the GL driver's threads);
//   main_cpu_ms  CPU time of the main thread alone;
//   budget_pct   cpu_ms as a share of the 16.7 ms frame: the share of one core at 60 frames/s;
//   drawn_pct    frames drawn and shown, of all frames;
//   moved_pct    frames drawn by moving the kept pixels of a scrolled view, of all frames.
// The connected cases run a gateway simulator on 127.0.0.1 and connect the console to it
// (heartbeats, the ping loop and the status strip all live); "Lines20PerSecond" logs a line
// every third frame. The input case moves the pointer before every frame and reports
// input_to_frame_ms: from the event to the end of the frame that shows it.
// Needs a display (run under xvfb-run); without one every case is skipped with an error.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>

#include <SDL.h>

#include "Assets/script/Debuger.h"
#include "Assets/script/Monitor/MonitorPanel.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/log.hpp"
#include "Engine/core/network.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/gui.hpp"
#include "Engine/gui/window.hpp"
#include "Engine/runtime/executor.hpp"
#include "Tools/gateway-sim/gateway_sim.hpp"
#include "bench/gui/redaction_variants.hpp"

namespace {

using Base::Debuger;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 60;
constexpr int kFrames = 180;  // per repetition: three seconds of frames
constexpr int kWarmupFrames = 10;

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One window for the whole run (one per process); SetDrawEveryFrame switches its reference mode.
struct Window {
    Window() {
        // Without a window system SDL may still open a window on some other video driver; the
        // figures would then not be the window's.
        if (!eng::gui::DisplayAvailable()) {
            error = "no display (run under xvfb-run)";
            return;
        }
        eng::gui::WindowOptions options;
        options.width = 1280;
        options.height = 800;
        options.title = "gateway-console bench";
        backend.emplace(options);
        if (!backend->Open()) {
            error = backend->Error();
            backend.reset();
            return;
        }
        loop.Install();
        TaskExt::Init();
        loop.SetBackend(&*backend);
        // Pointer events reach the window, as the user's would.
        SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    }
    std::optional<eng::gui::WindowBackend> backend;
    std::string error;
    eng::FrameLoop loop{kFps};
};

Window& window() {
    static Window* w = new Window();  // kept to the end: the driver's threads may still run at exit
    return *w;
}

Clock::time_point& lastFrameEnd() {
    static Clock::time_point t;
    return t;
}

// Runs the benchmark's iterations as paced frames and sets the per-frame counters; beforeFrame
// runs before each frame (an input event, a new line).
void runPacedFrames(benchmark::State& state, const std::function<void(long)>& beforeFrame = {}) {
    Window& w = window();
    if (!w.backend) {
        state.SkipWithError(("no window: " + w.error).c_str());
        return;
    }
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / kFps);
    auto next = Clock::now();
    long index = 0;
    auto frame = [&] {
        if (beforeFrame) beforeFrame(index);
        ++index;
        w.loop.RunFrame();
        lastFrameEnd() = Clock::now();
        next += interval;
        const auto now = Clock::now();
        if (next < now) next = now;
        while (Clock::now() < next) {
            if (eng::MainQueue().WaitForWork(next)) eng::MainQueue().Drain();
        }
    };
    for (int i = 0; i < kWarmupFrames; ++i) frame();
    const long drawn0 = w.backend->PresentedFrames(), moved0 = w.backend->MovedFrames();
    const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double main0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) frame();
    const double processMs = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) * 1e3;
    const double mainMs = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - main0) * 1e3;
    const double frames = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = processMs / frames;
    state.counters["main_cpu_ms"] = mainMs / frames;
    state.counters["budget_pct"] = processMs / frames / (1000.0 / kFps) * 100.0;
    state.counters["drawn_pct"] = static_cast<double>(w.backend->PresentedFrames() - drawn0) / frames * 100.0;
    state.counters["moved_pct"] = static_cast<double>(w.backend->MovedFrames() - moved0) / frames * 100.0;
}

// Reference: the window with nothing in it.
void BM_WindowEmptyFrame60Fps(benchmark::State& state) {
    eng::World::Get().Clear();
    if (window().backend) window().backend->SetDrawEveryFrame(state.range(0) != 0);
    runPacedFrames(state);
}
BENCHMARK(BM_WindowEmptyFrame60Fps)->ArgName("everyFrame")->Arg(0)->Arg(1)->Iterations(kFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

void fillConsole() {
    Debuger::logList.clear();
    std::lock_guard lock(Debuger::toLogQueueLock);
    Debuger::toLogQueue.clear();
    for (const auto& l : gc::bench::TypicalLines(500)) Debuger::toLogQueue.emplace_back(l, Debuger::colorLog);
}

// The console window open with 500 lines that stay, not connected.
void BM_WindowConsole500Lines60Fps(benchmark::State& state) {
    if (!window().backend) {
        state.SkipWithError(("no window: " + window().error).c_str());
        return;
    }
    window().backend->SetDrawEveryFrame(state.range(0) != 0);
    eng::World::Get().Clear();
    Debuger::Enabled(true);
    Debuger::debugWorking.store(false);  // no log files from the bench
    auto console = Debuger::Instance();
    if (!console) {
        state.SkipWithError("no console instance");
        return;
    }
    fillConsole();
    runPacedFrames(state);
    if (Debuger::logList.size() != 500) state.SkipWithError("the console does not hold 500 lines");
    Debuger::Enabled(false);
    eng::World::Get().Clear();
}
BENCHMARK(BM_WindowConsole500Lines60Fps)->ArgName("everyFrame")->Arg(0)->Arg(1)->Iterations(kFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

gcsim::GatewaySim& sim() {
    static gcsim::GatewaySim* s = [] {
        auto* g = new gcsim::GatewaySim();  // kept to the end, like the window
        g->Start();
        return g;
    }();
    return *s;
}

// The console with its status strip, connected to the simulator on loopback, 500 lines kept;
// false (with the run skipped) when the connection does not come up.
bool connectConsole(benchmark::State& state) {
    Window& w = window();
    eng::World::Get().Clear();
    eng::network::ForceReachability(eng::network::Reachability::LocalNetwork);
    const int port = sim().Port();
    Debuger::Config config;
    config.connectOptions = {Debuger::ConnectOption("SEA", "127.0.0.1", port, 40372),
                             Debuger::ConnectOption("SEA-IP", "127.0.0.1", port, 40372),
                             Debuger::ConnectOption("EU", "127.0.0.1", port, 30383)};
    Debuger::Configure(config);
    Debuger::Enabled(true);
    Debuger::debugWorking.store(false);
    auto console = Debuger::Instance();
    if (!console) {
        state.SkipWithError("no console instance");
        return false;
    }
    Monitor::MonitorPanel::Install(false);
    w.loop.RunFrame();
    console->connectSelectedServer();
    if (!w.loop.RunUntil([&] { return console->connectStatus == "Connected"; }, std::chrono::seconds(10))) {
        state.SkipWithError(("not connected: " + console->connectStatus).c_str());
        return false;
    }
    fillConsole();
    w.loop.RunFrame();
    return true;
}

void disconnectConsole() {
    if (auto console = Debuger::Instance()) console->stopAutoPing("Ping: stopped");
    Debuger::Enabled(false);
    eng::World::Get().Clear();
}

// Idle and connected: heartbeats and pings come and go, nothing else happens.
void BM_WindowConnectedIdle60Fps(benchmark::State& state) {
    if (!window().backend) {
        state.SkipWithError(("no window: " + window().error).c_str());
        return;
    }
    window().backend->SetDrawEveryFrame(state.range(0) != 0);
    if (connectConsole(state)) runPacedFrames(state);
    disconnectConsole();
}
BENCHMARK(BM_WindowConnectedIdle60Fps)->ArgName("everyFrame")->Arg(0)->Arg(1)->Iterations(kFrames * 2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Connected, with 20 new lines a second (one every third frame).
void BM_WindowConnectedLines20PerSecond(benchmark::State& state) {
    if (!window().backend) {
        state.SkipWithError(("no window: " + window().error).c_str());
        return;
    }
    window().backend->SetDrawEveryFrame(state.range(0) != 0);
    const auto lines = gc::bench::TypicalLines(64);
    if (connectConsole(state))
        runPacedFrames(state, [&](long i) {
            if (i % 3 != 0) return;
            // Queued as the log API queues a line (the bench writes no log files).
            std::lock_guard lock(Debuger::toLogQueueLock);
            Debuger::toLogQueue.emplace_back(lines[static_cast<size_t>(i / 3) % lines.size()], Debuger::colorLog);
        });
    disconnectConsole();
}
BENCHMARK(BM_WindowConnectedLines20PerSecond)->ArgName("everyFrame")->Arg(0)->Arg(1)->Iterations(kFrames * 2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The pointer moves over the console before every frame: each frame has input, so each is drawn;
// input_to_frame_ms is the time from the event to the end of the frame that drew it.
void BM_WindowConnectedInputToFrame(benchmark::State& state) {
    Window& w = window();
    if (!w.backend) {
        state.SkipWithError(("no window: " + w.error).c_str());
        return;
    }
    w.backend->SetDrawEveryFrame(state.range(0) != 0);
    double totalMs = 0;
    long measured = 0, notDrawn = 0;
    if (connectConsole(state)) {
        SDL_Window* sdl = SDL_GL_GetCurrentWindow();
        Clock::time_point pushed{};
        long drawnBefore = 0;
        runPacedFrames(state, [&](long i) {
            if (pushed != Clock::time_point{}) {
                // The frame after the last event has ended: was it drawn, and when did it end?
                if (w.backend->PresentedFrames() > drawnBefore) {
                    totalMs += std::chrono::duration<double, std::milli>(lastFrameEnd() - pushed).count();
                    ++measured;
                } else {
                    ++notDrawn;
                }
            }
            const int x = 300 + static_cast<int>(i % 200), y = 400;
            SDL_WarpMouseInWindow(sdl, x, y);
            SDL_Event e{};
            e.type = SDL_MOUSEMOTION;
            e.motion.windowID = SDL_GetWindowID(sdl);
            e.motion.x = x;
            e.motion.y = y;
            SDL_PushEvent(&e);
            pushed = Clock::now();
            drawnBefore = w.backend->PresentedFrames();
        });
    }
    state.counters["input_to_frame_ms"] = measured > 0 ? totalMs / static_cast<double>(measured) : -1;
    state.counters["input_frames_not_drawn"] = static_cast<double>(notDrawn);
    disconnectConsole();
}
BENCHMARK(BM_WindowConnectedInputToFrame)->ArgName("everyFrame")->Arg(0)->Arg(1)->Iterations(kFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    eng::enginelog::SetOutputEnabled(false);
    const auto data = std::filesystem::temp_directory_path() / ("gc-bench-window-" + std::to_string(::getpid()));
    eng::app::SetPersistentDataPath(data.string());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    return 0;
}
