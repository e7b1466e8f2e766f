// One GUI pass of the console window with 500 lines on the headless backend, against the frame.
#include <benchmark/benchmark.h>

#include "Assets/script/Debuger.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/headless.hpp"
#include "Engine/runtime/executor.hpp"
#include "bench/gui/redaction_variants.hpp"

namespace {

using Base::Debuger;

struct Console {
    Console() {
        eng::InstallMainThread();
        eng::app::SetPlaying(true);
        eng::screen::SetSize(1280, 800);
        Debuger::Enabled(true);
        Debuger::debugWorking.store(false);  // no log files from the bench
        inst = Debuger::Instance();
    }
    ~Console() {
        Debuger::Enabled(false);
        eng::World::Get().Clear();
    }
    void fill(const std::vector<std::string>& lines) {
        Debuger::logList.clear();
        std::lock_guard lock(Debuger::toLogQueueLock);
        Debuger::toLogQueue.clear();
        for (const auto& l : lines) Debuger::toLogQueue.emplace_back(l, Debuger::colorLog);
    }
    void pass() {
        backend.BeginGui();
        inst->OnGUI();
        backend.EndGui();
    }
    eng::gui::HeadlessBackend backend;
    std::shared_ptr<Debuger> inst;
};

// A steady pass: 500 lines on screen, nothing new (the usual frame).
void BM_GuiPass500Lines(benchmark::State& state) {
    Console c;
    c.fill(gc::bench::TypicalLines(500));
    c.pass();
    for (auto _ : state) c.pass();
    if (c.backend.Find(eng::gui::Widget::Text).size() != 500) state.SkipWithError("the pass did not draw 500 lines");
}
BENCHMARK(BM_GuiPass500Lines)->Unit(benchmark::kMicrosecond);

// A pass that also takes in 500 new lines (each redacted once as it enters the list).
void BM_GuiPass500NewLines(benchmark::State& state) {
    Console c;
    const auto lines = gc::bench::TypicalLines(500);
    for (auto _ : state) {
        state.PauseTiming();
        c.fill(lines);
        state.ResumeTiming();
        c.pass();
    }
}
BENCHMARK(BM_GuiPass500NewLines)->Unit(benchmark::kMicrosecond);

}  // namespace
