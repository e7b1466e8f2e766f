#include "tests/support/test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "Assets/script/Debuger.h"
#include "Engine/platform/process.hpp"
#include "Engine/runtime/async.hpp"

namespace gc::test {

void ClearConsoleLines() {
    {
        std::lock_guard lock(Base::Debuger::toLogQueueLock);
        Base::Debuger::toLogQueue.clear();
    }
    Base::Debuger::logList.clear();
    Base::Debuger::exceptionStr.reset();
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("gc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd() % 100000));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return eng::PumpMainUntil(pred, timeout);
}

void PumpFor(std::chrono::milliseconds duration) {
    eng::PumpMainUntil([] { return false; }, duration);
}

int OpenFdCount() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

int ThreadCount() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

bool HasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool XvfbRunAvailable() { return std::system("command -v xvfb-run >/dev/null 2>&1") == 0; }

XvfbRun RunUnderXvfb(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds timeout) {
    // The program runs under a shell that writes its exit status on a line of its own after
    // everything the program wrote. Software GL draws on the calling thread alone
    // (LP_NUM_THREADS=0): the driver's worker threads are not built with ThreadSanitizer, which
    // then reports their own locking as races.
    static const std::string kMark = "xvfb-run-child-exit:";
    // -noreset: an X server resets itself when its last client leaves, and refuses (resets) the
    // connections made meanwhile; a test that closes a window and opens the next one would meet
    // that. xvfb-run -a takes the first display number without a lock file from -n on, and two
    // runs started at once can take the same one (the second then runs on the first's server,
    // which ends with it): each process starts at a number of its own.
    const std::string firstDisplay = std::to_string(100 + ::getpid() % 20000 * 3);
    std::vector<std::string> wrapped{"-a", "-n", firstDisplay, "-s", "-screen 0 1280x800x24 -noreset", "/bin/sh", "-c",
                                     "LP_NUM_THREADS=0 \"$0\" \"$@\"; status=$?; printf '\\n" + kMark + "%d\\n' $status >&2", program};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    XvfbRun run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        eng::ChildProcess child("xvfb-run", wrapped);
        child.Start();
        run.finished = child.WaitForExit(timeout);
        if (!run.finished) child.Kill();
        run.exitCode = child.ExitCode();
        run.out = child.StandardOutput();
        run.err = child.StandardError();
        if (run.err.find("Xvfb failed to start") == std::string::npos) break;
    }
    const auto at = run.err.rfind("\n" + kMark);
    if (at != std::string::npos) {
        run.exitCode = std::atoi(run.err.c_str() + at + 1 + kMark.size());
        run.err.erase(at);
    }
    return run;
}

void RerunUnderXvfb(const std::string& filter, std::chrono::seconds timeout) {
    setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const XvfbRun run = RunUnderXvfb(self, {"--gtest_filter=" + filter}, timeout);
    ASSERT_TRUE(run.finished) << "the run under Xvfb did not finish";
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    if (run.out.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << run.out;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int ListenOnLoopback(int backlog, uint16_t& port, const std::string& who) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error(who + ": cannot listen on loopback");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace gc::test
