// CPU time per frame of the console window drawn by the windowed backend at 60 frames per second
// with 500 lines, against the same window drawing empty frames at the same pace (the reference:
// what the window system, the GL driver and the frame loop cost without the console).
//
// Each iteration is one frame of a paced loop: the frame, then the wait for the next 1/60 s
// boundary on the main-thread queue, as the frame loop does. Counters per frame:
//   cpu_ms       CPU time of the whole process (main thread plus the GL driver's threads);
//   main_cpu_ms  CPU time of the main thread alone;
//   budget_pct   cpu_ms as a share of the 16.7 ms frame.
// Needs a display (run under xvfb-run); without one every case is skipped with an error.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "Assets/script/Debuger.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/log.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/gui.hpp"
#include "Engine/gui/window.hpp"
#include "Engine/runtime/executor.hpp"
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

// One window for the whole run (one per process).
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
        loop.SetBackend(&*backend);
    }
    std::optional<eng::gui::WindowBackend> backend;
    std::string error;
    eng::FrameLoop loop{kFps};
};

Window& window() {
    static Window* w = new Window();  // kept to the end: the driver's threads may still run at exit
    return *w;
}

// Runs the benchmark's iterations as paced frames and sets the per-frame counters.
void runPacedFrames(benchmark::State& state) {
    Window& w = window();
    if (!w.backend) {
        state.SkipWithError(("no window: " + w.error).c_str());
        return;
    }
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / kFps);
    auto next = Clock::now();
    auto frame = [&] {
        w.loop.RunFrame();
        next += interval;
        const auto now = Clock::now();
        if (next < now) next = now;
        while (Clock::now() < next) {
            if (eng::MainQueue().WaitForWork(next)) eng::MainQueue().Drain();
        }
    };
    for (int i = 0; i < kWarmupFrames; ++i) frame();
    const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double main0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) frame();
    const double processMs = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) * 1e3;
    const double mainMs = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - main0) * 1e3;
    const double frames = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = processMs / frames;
    state.counters["main_cpu_ms"] = mainMs / frames;
    state.counters["budget_pct"] = processMs / frames / (1000.0 / kFps) * 100.0;
}

// Reference: the window with nothing in it.
void BM_WindowEmptyFrame60Fps(benchmark::State& state) {
    eng::World::Get().Clear();
    runPacedFrames(state);
}
BENCHMARK(BM_WindowEmptyFrame60Fps)->Iterations(kFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

// The console window open with 500 lines that stay (the usual frame).
void BM_WindowConsole500Lines60Fps(benchmark::State& state) {
    if (!window().backend) {
        state.SkipWithError(("no window: " + window().error).c_str());
        return;
    }
    eng::World::Get().Clear();
    Debuger::Enabled(true);
    Debuger::debugWorking.store(false);  // no log files from the bench
    auto console = Debuger::Instance();
    if (!console) {
        state.SkipWithError("no console instance");
        return;
    }
    Debuger::logList.clear();
    {
        std::lock_guard lock(Debuger::toLogQueueLock);
        Debuger::toLogQueue.clear();
        for (const auto& l : gc::bench::TypicalLines(500)) Debuger::toLogQueue.emplace_back(l, Debuger::colorLog);
    }
    runPacedFrames(state);
    if (Debuger::logList.size() != 500) state.SkipWithError("the console does not hold 500 lines");
    Debuger::Enabled(false);
    eng::World::Get().Clear();
}
BENCHMARK(BM_WindowConsole500Lines60Fps)->Iterations(kFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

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
