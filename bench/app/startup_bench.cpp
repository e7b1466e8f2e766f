// Time from process start to the first frame of gateway-console, measured from outside: from just
// before the spawn until the console's first line ("Debuger started", logged in the first frame)
// is read from the child's output. Headless, the line comes on standard output; in a window
// (needs a display: run under xvfb-run) the engine log echoes it on standard error. The reference
// is the same spawn-and-read of /bin/echo: what starting any process and reading its first line
// costs on this machine.
//
// Each iteration is one process; the child is stopped with SIGTERM after its first line (not timed).
// Times are manual (spawn to line); the p50_ms counter is the median sample.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

fs::path& dataRoot() {
    static fs::path p;
    return p;
}

struct Spawned {
    pid_t pid = -1;
    int readFd = -1;
    std::string error;
};

// Starts argv with stdout (or stderr) on a pipe; the other stream goes to /dev/null.
Spawned spawn(const std::vector<std::string>& args, bool readStderr) {
    Spawned s;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        s.error = "pipe";
        return s;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], readStderr ? STDERR_FILENO : STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, readStderr ? STDOUT_FILENO : STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        s.pid = -1;
        s.error = "cannot start " + args[0];
        return s;
    }
    s.readFd = fds[0];
    return s;
}

// Reads until `needle` has arrived (true) or the output ended or the deadline passed (false).
bool readUntil(int fd, const std::string& needle, Clock::time_point deadline) {
    std::string got;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        got.append(buffer, static_cast<std::size_t>(n));
        if (got.find(needle) != std::string::npos) return true;
    }
}

void stop(Spawned& s) {
    if (s.pid > 0) {
        ::kill(s.pid, SIGTERM);
        int status = 0;
        ::waitpid(s.pid, &status, 0);
    }
    if (s.readFd >= 0) ::close(s.readFd);
}

void reportMedian(benchmark::State& state, std::vector<double>& samplesMs) {
    if (samplesMs.empty()) return;
    std::sort(samplesMs.begin(), samplesMs.end());
    state.counters["p50_ms"] = samplesMs[samplesMs.size() / 2];
    state.counters["p90_ms"] = samplesMs[samplesMs.size() * 9 / 10];
}

void runSpawns(benchmark::State& state, const std::vector<std::string>& args, bool readStderr, const std::string& line) {
    std::vector<double> samples;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        Spawned s = spawn(args, readStderr);
        if (s.pid < 0) {
            state.SkipWithError(s.error.c_str());
            break;
        }
        const bool seen = readUntil(s.readFd, line, t0 + std::chrono::seconds(10));
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        stop(s);
        if (!seen) {
            state.SkipWithError(("no \"" + line + "\" from " + args[0]).c_str());
            break;
        }
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1e3);
    }
    reportMedian(state, samples);
}

std::vector<std::string> consoleArgs(bool headless) {
    // A fresh data folder per case; the console starts with its stored flags unset either way.
    const fs::path data = dataRoot() / (headless ? "headless" : "window");
    std::vector<std::string> args{GC_CONSOLE_PATH, "--data-dir", data.string(), "--run-for", "30"};
    if (headless) args.push_back("--headless");
    return args;
}

void BM_SpawnEchoFirstLine(benchmark::State& state) {
    runSpawns(state, {"/bin/echo", "ready"}, false, "ready");
}
BENCHMARK(BM_SpawnEchoFirstLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_StartToFirstFrameHeadless(benchmark::State& state) {
    runSpawns(state, consoleArgs(true), false, "Debuger started");
}
BENCHMARK(BM_StartToFirstFrameHeadless)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_StartToFirstFrameWindow(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        state.SkipWithError("no display (run under xvfb-run)");
        return;
    }
    runSpawns(state, consoleArgs(false), true, "Debuger started");
}
BENCHMARK(BM_StartToFirstFrameWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ::signal(SIGPIPE, SIG_IGN);
    dataRoot() = fs::temp_directory_path() / ("gc-bench-startup-" + std::to_string(::getpid()));
    fs::create_directories(dataRoot());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(dataRoot(), ec);
    return 0;
}
