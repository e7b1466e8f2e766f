// Redaction of 500 typical console lines per iteration, by engine, against the 16.7 ms frame.
// The figures that matter are the ratios to BM_Redact_StdRegex in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/gui/redaction_variants.hpp"

namespace {

const std::vector<std::string>& lines() {
    static const auto l = gc::bench::TypicalLines(500);
    return l;
}

// Every engine must give the console's own output, line for line; a bench that disagrees is void.
template <class R>
void requireSameOutput(const R& redact, benchmark::State& state) {
    for (const auto& line : lines()) {
        if (redact(line) != Base::Debuger::sanitizeDebugUiText(line)) {
            state.SkipWithError(("output differs from the console's on: " + line).c_str());
            return;
        }
    }
}

template <class R>
void runOver500(const R& redact, benchmark::State& state) {
    requireSameOutput(redact, state);
    size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& line : lines()) {
            auto out = redact(line);
            bytes += out.size();
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines().size()));
    benchmark::DoNotOptimize(bytes);
}

void BM_Redact_StdRegex(benchmark::State& state) {
    gc::bench::StdRegexRedactor r;
    runOver500(r, state);
}
BENCHMARK(BM_Redact_StdRegex)->Unit(benchmark::kMillisecond);

#if GC_BENCH_HAVE_RE2
void BM_Redact_Re2(benchmark::State& state) {
    gc::bench::Re2Redactor r(false);
    runOver500(r, state);
}
BENCHMARK(BM_Redact_Re2)->Unit(benchmark::kMicrosecond);
void BM_Redact_Re2_PreCheck(benchmark::State& state) {
    gc::bench::Re2Redactor r(true);
    runOver500(r, state);
}
BENCHMARK(BM_Redact_Re2_PreCheck)->Unit(benchmark::kMicrosecond);
#endif

#if GC_BENCH_HAVE_PCRE2
void BM_Redact_Pcre2Jit(benchmark::State& state) {
    gc::bench::Pcre2Redactor r(false);
    runOver500(r, state);
}
BENCHMARK(BM_Redact_Pcre2Jit)->Unit(benchmark::kMicrosecond);
void BM_Redact_Pcre2Jit_PreCheck(benchmark::State& state) {
    gc::bench::Pcre2Redactor r(true);
    runOver500(r, state);
}
BENCHMARK(BM_Redact_Pcre2Jit_PreCheck)->Unit(benchmark::kMicrosecond);
#endif

// The console's own routine, uncached: what a pass would pay without the per-line cache.
void BM_Redact_Console(benchmark::State& state) {
    runOver500([](const std::string& s) { return Base::Debuger::sanitizeDebugUiText(s); }, state);
}
BENCHMARK(BM_Redact_Console)->Unit(benchmark::kMicrosecond);

// A long dotted name whose last label only starts like an ending (a pathological stack trace),
// of the length given: every start position backtracks over the labels after it.
std::string dottedNoEnding(size_t length) {
    std::string s;
    while (s.size() < length) s += "ab.";
    return s + "cox";
}

#if GC_BENCH_HAVE_RE2
void BM_RedactLongDotted_Re2(benchmark::State& state) {
    gc::bench::Re2Redactor r(true);
    const auto s = dottedNoEnding(static_cast<size_t>(state.range(0)));
    if (r(s) != s) state.SkipWithError("no redacted output: the engine gave up");
    for (auto _ : state) benchmark::DoNotOptimize(r(s));
}
BENCHMARK(BM_RedactLongDotted_Re2)->Arg(4000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMicrosecond);
#endif
#if GC_BENCH_HAVE_PCRE2
void BM_RedactLongDotted_Pcre2Jit(benchmark::State& state) {
    gc::bench::Pcre2Redactor r(true);
    const auto s = dottedNoEnding(static_cast<size_t>(state.range(0)));
    if (r(s) != s) state.SkipWithError("no redacted output: the engine gave up");
    for (auto _ : state) benchmark::DoNotOptimize(r(s));
}
BENCHMARK(BM_RedactLongDotted_Pcre2Jit)->Arg(4000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMicrosecond);
#endif
void BM_RedactLongDotted_Console(benchmark::State& state) {
    const auto s = dottedNoEnding(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Base::Debuger::sanitizeDebugUiText(s));
}
BENCHMARK(BM_RedactLongDotted_Console)->Arg(4000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
