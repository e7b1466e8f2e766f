// A scrape of /metrics as Prometheus makes it: one HTTP GET over loopback, with the monitor
// holding as much as it ever holds (a full timeline, the most outages it keeps, full round-trip
// windows). Counters: cpu_ms, the process's CPU time per scrape (server threads and this client
// together: an upper bound of what serving costs).
#include <benchmark/benchmark.h>
#include <prometheus/exposer.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <ctime>
#include <string>

#include "App/link_metrics.hpp"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "tests/app/http_get.hpp"

namespace {

void fillMonitor() {
    static bool filled = false;
    if (filled) return;
    filled = true;
    auto& m = Monitor::LinkMonitor::Get();
    m.RecordState(Monitor::LinkState::Connecting, 1);
    m.RecordState(Monitor::LinkState::Connected);
    for (int i = 0; i < 1000; ++i) {
        m.RecordDrop("the gateway closed the connection", Monitor::LinkState::Reconnecting);
        m.RecordState(Monitor::LinkState::Reconnecting, 1);
        m.RecordState(Monitor::LinkState::Connected);
    }
    for (int i = 0; i < 300; ++i) {
        m.RecordHeartbeat(i % 10 == 0 ? Monitor::HeartbeatOutcome::TimedOut : Monitor::HeartbeatOutcome::Answered, i,
                          0.2 + (i % 37) * 3.1);
        m.RecordPing(i % 20 != 0, i % 40, "Ping: system ok");
    }
    for (int i = 0; i < 20000; ++i)
        m.RecordLogLine(i % 9 == 0 ? Monitor::LogLevel::Warning : Monitor::LogLevel::Log,
                        "[04:05:06.789] heartbeat latency:0.69ms id:" + std::to_string(i));
}

double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void scrape(benchmark::State& state, int port) {
    std::size_t bytes = 0;
    const double cpu0 = processCpuMs();
    for (auto _ : state) {
        const auto r = gc::test::HttpGet(port, "/metrics");
        if (r.status != 200) {
            state.SkipWithError("the scrape failed");
            return;
        }
        bytes = r.body.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["cpu_ms"] = (processCpuMs() - cpu0) / static_cast<double>(state.iterations());
    state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_MetricsScrapeFullRecord(benchmark::State& state) {
    fillMonitor();
    static app::MetricsServer server("127.0.0.1:0", "SEA");
    scrape(state, server.Port());
}
BENCHMARK(BM_MetricsScrapeFullRecord)->UseRealTime();

// The reference: the same library serving an empty registry (its own three series only).
void BM_ScrapeEmptyExposer(benchmark::State& state) {
    static prometheus::Exposer exposer("127.0.0.1:0", 2);
    static const auto registry = [] {
        auto r = std::make_shared<prometheus::Registry>();
        exposer.RegisterCollectable(r);
        return r;
    }();
    scrape(state, exposer.GetListeningPorts().front());
}
BENCHMARK(BM_ScrapeEmptyExposer)->UseRealTime();

// The adapter and the text format alone, without HTTP: a snapshot, the families, the text.
void BM_MetricsCollectAndSerialize(benchmark::State& state) {
    fillMonitor();
    for (auto _ : state) {
        app::LinkFigures f;
        f.endpoint = "SEA";
        f.version = "0.1.0";
        f.monitor = Monitor::LinkMonitor::Get().Snapshot();
        auto text = prometheus::TextSerializer().Serialize(app::LinkMetricFamilies(f));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_MetricsCollectAndSerialize);

}  // namespace

BENCHMARK_MAIN();
