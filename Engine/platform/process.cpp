#include "Engine/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace eng {

namespace {

std::string errorText(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return text ? text : "unknown error";
}

void closeFd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The descriptor turns readable when the process exits, so poll can wake on the exit itself. A
// result of -1 is not an error for callers: WaitForExit then polls in short ticks.
int openPidFd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// Owns the descriptors and spawn objects of a start until they are handed over or released.
struct SpawnParts {
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool haveActions = false, haveAttr = false;

    // Runs on success and on every throw out of Start. Descriptors already handed over are -1 and
    // are skipped; the flags keep destroy away from objects whose init never succeeded.
    ~SpawnParts() {
        for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeFd(*fd);
        if (haveActions) posix_spawn_file_actions_destroy(&actions);
        if (haveAttr) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

ProcessStartError::ProcessStartError(const std::string& program, int code)
    : std::runtime_error("cannot start " + program + ": " + errorText(code)), code_(code) {}

// A quote sets inArg even if nothing follows it, so a "b c" "" gives three arguments: a, b c and
// an empty one. A backslash not followed by a quote stays literal, and an unclosed quote runs to
// the end of the line.
std::vector<std::string> ChildProcess::SplitArguments(std::string_view line) {
    std::vector<std::string> args;
    std::string current;
    bool inArg = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
            current += '"';
            inArg = true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            inArg = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inArg) args.push_back(std::move(current));
            current.clear();
            inArg = false;
        } else {
            current += c;
            inArg = true;
        }
    }
    if (inArg) args.push_back(std::move(current));
    return args;
}

ChildProcess::ChildProcess(std::string fileName, std::vector<std::string> arguments)
    : fileName_(std::move(fileName)), arguments_(std::move(arguments)) {}

ChildProcess::~ChildProcess() {
    Kill();
    closeAll();
}

void ChildProcess::Start() {
    if (started_) throw std::logic_error("ChildProcess::Start called twice");
    if (fileName_.empty()) throw ProcessStartError("\"\"", ENOENT);

    SpawnParts p;
    if (::pipe2(p.outPipe, O_CLOEXEC) != 0 || ::pipe2(p.errPipe, O_CLOEXEC) != 0) throw ProcessStartError(fileName_, errno);
    // Only our ends are non-blocking: the child's writes must block when a pipe is full.
    ::fcntl(p.outPipe[0], F_SETFL, ::fcntl(p.outPipe[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(p.errPipe[0], F_SETFL, ::fcntl(p.errPipe[0], F_GETFL) | O_NONBLOCK);

    int rc = posix_spawn_file_actions_init(&p.actions);
    if (rc != 0) throw ProcessStartError(fileName_, rc);
    p.haveActions = true;
    posix_spawn_file_actions_addopen(&p.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&p.actions, p.outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&p.actions, p.errPipe[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // Nothing else of ours reaches the program: descriptors made without close-on-exec (asio's
    // sockets among them) would otherwise live on in it, a listening socket still taking
    // connections after we closed it.
    posix_spawn_file_actions_addclosefrom_np(&p.actions, 3);
#endif

    rc = posix_spawnattr_init(&p.attr);
    if (rc != 0) throw ProcessStartError(fileName_, rc);
    p.haveAttr = true;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&p.attr, &none);
    posix_spawnattr_setsigdefault(&p.attr, &defaults);
    // A group of its own, so that a kill also reaches what the program started.
    posix_spawnattr_setpgroup(&p.attr, 0);
    posix_spawnattr_setflags(&p.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.reserve(arguments_.size() + 2);
    argv.push_back(fileName_.data());
    for (auto& a : arguments_) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const bool searchPath = fileName_.find('/') == std::string::npos;
    rc = searchPath ? posix_spawnp(&pid, fileName_.c_str(), &p.actions, &p.attr, argv.data(), environ)
                    : posix_spawn(&pid, fileName_.c_str(), &p.actions, &p.attr, argv.data(), environ);
    if (rc != 0) throw ProcessStartError(fileName_, rc);

    started_ = true;
    pid_ = pid;
    pidFd_ = openPidFd(pid);
    outFd_ = std::exchange(p.outPipe[0], -1);
    errFd_ = std::exchange(p.errPipe[0], -1);
    // The write ends close with p: the pipes reach end-of-file when the program's side closes.
}

// Drains until the pipe is empty for now, or closes it at its end. Closing sets the caller's fd to
// -1, which also ends the loop.
void ChildProcess::readAvailable(int& fd, std::string& into) noexcept {
    char buf[16384];
    while (fd >= 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            try {
                into.append(buf, static_cast<std::size_t>(n));
            } catch (...) {
                closeFd(fd);  // out of memory: stop reading rather than throw from here
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        closeFd(fd);  // end of file or a read error
    }
}

// Once the program is reaped its pid may be reused, so exited_ guards against a second waitpid.
// Death by SIGKILL, signal 9, is stored as 137.
bool ChildProcess::reap(bool block) noexcept {
    if (!started_ || exited_) return exited_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    exited_ = true;
    if (r < 0) exitCode_ = -1;  // reaped elsewhere (SIGCHLD ignored): the status is lost
    else if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) exitCode_ = 128 + WTERMSIG(status);
    closeFd(pidFd_);
    return true;
}

// Reading between waits matters: a program blocked on a full pipe would never exit.
bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
    if (!started_) return false;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    while (!exited_) {
        readAvailable(outFd_, out_);
        readAvailable(errFd_, err_);
        if (reap(false)) break;
        // Rounding up turns 0.4 ms left into a 1 ms wait; rounding down would give 0 and time out
        // early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return false;

        pollfd fds[3];
        nfds_t n = 0;
        for (int fd : {outFd_, errFd_, pidFd_})
            if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
        // Without a process descriptor the exit is noticed by a short tick.
        long wait = left.count();
        if (pidFd_ < 0) wait = std::min(wait, 10L);
        ::poll(fds, n, static_cast<int>(std::min(wait, 1000L)));
    }
    // What the program wrote before it exited is still in the pipes.
    readAvailable(outFd_, out_);
    readAvailable(errFd_, err_);
    // A descendant may still hold a write end, so end-of-file is not awaited here.
    closeFd(outFd_);
    closeFd(errFd_);
    return true;
}

// The unreaped pid cannot be reused yet, so both signals reach the right target. The blocking reap
// then records the exit status.
void ChildProcess::Kill() noexcept {
    if (!started_ || exited_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true);
    closeAll();
}

void ChildProcess::closeAll() noexcept {
    closeFd(outFd_);
    closeFd(errFd_);
    closeFd(pidFd_);
}

}  // namespace eng
