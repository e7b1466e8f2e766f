// Log calls per second with the append to the day file, against spdlog's file sink flushing every
// line and against bare write() calls, at 1 and 8 threads. Every variant has each line in the
// file (no user-space buffer) when its call returns. The latency rows time every call on its own
// thread and report the 99th percentile over all threads' calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/log.hpp"
#include "Engine/runtime/executor.hpp"

namespace {

namespace fs = std::filesystem;

fs::path& benchDir() {
    static fs::path dir;
    return dir;
}

// The same payload for every variant; the file line formats differ as each library's do.
constexpr const char* kText = "some message of moderate length";

void BM_DebugerLog(benchmark::State& state) {
    int64_t i = 0;
    for (auto _ : state) Base::Debuger::Log(kText, i++);
    state.SetItemsProcessed(state.iterations());
}

std::shared_ptr<spdlog::logger> spdlogLogger() {
    static auto logger = [] {
        auto l = spdlog::basic_logger_mt("bench", (benchDir() / "spdlog.log").string(), true);
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    return logger;
}

void BM_SpdlogFlushEveryLine(benchmark::State& state) {
    auto logger = spdlogLogger();
    int64_t i = 0;
    for (auto _ : state) logger->info("{},{}", kText, i++);
    state.SetItemsProcessed(state.iterations());
}

struct PlainFile {
    PlainFile(const char* name) : path((benchDir() / name).string()) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        notifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(notifyFd, benchDir().c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    }
    std::string path;
    int fd = -1;
    int notifyFd = -1;
    std::mutex lock;
};

std::string& lineBuffer(int64_t i) {
    thread_local std::string line;
    line.clear();
    fmt::format_to(std::back_inserter(line), "\r\nlog-9:5:7: [09:05:07.042] {},{}", kText, i);
    return line;
}

// One write() per line under a mutex, the file kept open: no check that it is still at its path.
void BM_PlainWritePerLine(benchmark::State& state) {
    static PlainFile file("plain.log");
    int64_t i = 0;
    for (auto _ : state) {
        const std::string& line = lineBuffer(i++);
        std::lock_guard lock(file.lock);
        benchmark::DoNotOptimize(::write(file.fd, line.data(), line.size()));
    }
    state.SetItemsProcessed(state.iterations());
}

// As above plus the cheapest check by system call that a delete has not happened: a non-blocking
// read of a folder watch per line. The day-file appender reads its watch before and after each
// batch of lines.
void BM_PlainWriteWithWatchReadPerLine(benchmark::State& state) {
    static PlainFile file("watched.log");
    int64_t i = 0;
    char buffer[4096];
    for (auto _ : state) {
        const std::string& line = lineBuffer(i++);
        benchmark::DoNotOptimize(::read(file.notifyFd, buffer, sizeof buffer));
        std::lock_guard lock(file.lock);
        benchmark::DoNotOptimize(::write(file.fd, line.data(), line.size()));
    }
    state.SetItemsProcessed(state.iterations());
}

// The system calls of the day-file appender's checks for a line written alone: a read of the
// watch before the write (for a change since the last line) and one after it (for a folder
// moved while the bytes went in). The floor of what a line of ours costs at 1 thread.
void BM_PlainWriteBetweenTwoWatchReadsPerLine(benchmark::State& state) {
    static PlainFile file("watched-twice.log");
    int64_t i = 0;
    char buffer[4096];
    for (auto _ : state) {
        const std::string& line = lineBuffer(i++);
        std::lock_guard lock(file.lock);
        benchmark::DoNotOptimize(::read(file.notifyFd, buffer, sizeof buffer));
        benchmark::DoNotOptimize(::write(file.fd, line.data(), line.size()));
        benchmark::DoNotOptimize(::read(file.notifyFd, buffer, sizeof buffer));
    }
    state.SetItemsProcessed(state.iterations());
}

// The file opened, appended to and closed for every line.
void BM_OpenWriteClosePerLine(benchmark::State& state) {
    static PlainFile file("reopened.log");
    int64_t i = 0;
    for (auto _ : state) {
        const std::string& line = lineBuffer(i++);
        std::lock_guard lock(file.lock);
        const int fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

// The times of every call of one latency run, gathered from its threads as they finish; the last
// thread to finish reports their 99th percentile (counters are summed over the threads, and the
// others report none).
struct CallTimes {
    std::mutex lock;
    std::vector<double> us;
    int finished = 0;
};
CallTimes& callTimes() {
    static CallTimes times;
    return times;
}

template <class Call>
void timeEveryCall(benchmark::State& state, Call&& call) {
    std::vector<double> mine;
    mine.reserve(1 << 20);
    int64_t i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call(i++);
        const auto end = std::chrono::steady_clock::now();
        if (mine.size() < mine.capacity()) mine.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    CallTimes& all = callTimes();
    std::lock_guard lock(all.lock);
    all.us.insert(all.us.end(), mine.begin(), mine.end());
    if (++all.finished < state.threads() || all.us.empty()) return;
    std::sort(all.us.begin(), all.us.end());
    const auto at = [&](double p) { return all.us[static_cast<std::size_t>(static_cast<double>(all.us.size() - 1) * p)]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p90_us"] = at(0.90);
    state.counters["p99_us"] = at(0.99);
    state.counters["p999_us"] = at(0.999);
}

void BM_DebugerLogCallTime(benchmark::State& state) {
    timeEveryCall(state, [](int64_t i) { Base::Debuger::Log(kText, i); });
}

void BM_SpdlogFlushEveryLineCallTime(benchmark::State& state) {
    auto logger = spdlogLogger();
    timeEveryCall(state, [&logger](int64_t i) { logger->info("{},{}", kText, i); });
}

// Every run starts with empty files and no dirty pages left by the runs before it, so that the
// variants meet the same file-system state (a long file with writeback under way costs each
// write more, and that varied by ±20% between runs).
void emptyFiles(const benchmark::State&) {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(benchDir(), ec))
        if (entry.is_regular_file(ec)) ::truncate(entry.path().c_str(), 0);
    ::sync();
}

BENCHMARK(BM_DebugerLog)->Threads(1)->Threads(8)->UseRealTime()->Setup(emptyFiles);
BENCHMARK(BM_SpdlogFlushEveryLine)->Threads(1)->Threads(8)->UseRealTime()->Setup(emptyFiles);
BENCHMARK(BM_PlainWritePerLine)->Threads(1)->Threads(8)->UseRealTime()->Setup(emptyFiles);
BENCHMARK(BM_PlainWriteWithWatchReadPerLine)->Threads(1)->Threads(8)->UseRealTime()->Setup(emptyFiles);
BENCHMARK(BM_PlainWriteBetweenTwoWatchReadsPerLine)->Threads(1)->Threads(8)->UseRealTime()->Setup(emptyFiles);
BENCHMARK(BM_OpenWriteClosePerLine)->Threads(1)->Threads(8)->UseRealTime()->Setup(emptyFiles);

void startLatencyRun(const benchmark::State& state) {
    emptyFiles(state);
    CallTimes& all = callTimes();
    std::lock_guard lock(all.lock);
    all.us.clear();
    all.finished = 0;
}
BENCHMARK(BM_DebugerLogCallTime)->Threads(1)->Threads(8)->UseRealTime()->Setup(startLatencyRun);
BENCHMARK(BM_SpdlogFlushEveryLineCallTime)->Threads(1)->Threads(8)->UseRealTime()->Setup(startLatencyRun);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    eng::InstallMainThread();
    TaskExt::Init();
    eng::enginelog::SetOutputEnabled(false);
    benchDir() = fs::temp_directory_path() / ("gc-bench-log-" + std::to_string(::getpid()));
    fs::create_directories(benchDir());
    eng::app::SetPersistentDataPath((benchDir() / "data").string());
    Base::Debuger::Enabled(true);
    Base::Debuger::SetWorking();
    Base::Debuger::logToConsole.store(false);  // the file is the sink measured here
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    spdlog::shutdown();
    std::error_code ec;
    fs::remove_all(benchDir(), ec);
    return 0;
}
