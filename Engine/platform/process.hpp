#pragma once
// Child processes: start a program directly (no shell), capture its standard output and standard
// error, wait for it with a time-out, kill it. One object runs one program once; it is used by one
// thread at a time (any thread) and blocks only inside WaitForExit.
#include <sys/types.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace eng {

// The program could not be started (missing file, no permission, no PATH entry, out of
// resources). what() is "cannot start <program>: <the system's error text>", e.g. "... No such
// file or directory"; Code() is the errno value.
class ProcessStartError : public std::runtime_error {
public:
    ProcessStartError(const std::string& program, int code);
    int Code() const noexcept { return code_; }

private:
    int code_;
};

class ChildProcess {
public:
    // Splits an argument line into arguments: runs of blanks (space, tab) separate them, double
    // quotes group blanks into one argument and are dropped, \" is a literal quote. No other
    // character is special: nothing is expanded, there is no shell.
    static std::vector<std::string> SplitArguments(std::string_view line);

    // Prepares the program; nothing runs yet. A fileName without a '/' is looked up on PATH.
    ChildProcess(std::string fileName, std::vector<std::string> arguments);
    ChildProcess(std::string fileName, std::string_view argumentLine)
        : ChildProcess(std::move(fileName), SplitArguments(argumentLine)) {}
    // Kills a program still running and reaps it; closes every descriptor.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program with standard input on /dev/null and both outputs on pipes, in a process
    // group of its own. Throws ProcessStartError when the program cannot be started; at most once.
    void Start();

    // Reads both outputs while waiting up to `timeout` (0 or less: just looks) for the program to
    // exit; true once it has exited and been reaped, after which the outputs hold everything it
    // wrote. False on time-out: the program is still running, call Kill().
    bool WaitForExit(std::chrono::milliseconds timeout);

    // Kills the program's process group with SIGKILL and reaps the program. Never throws; does
    // nothing when the program is not running.
    void Kill() noexcept;

    bool HasExited() const noexcept { return exited_; }
    // The exit status once exited: the code passed to exit, or 128 + the signal number.
    int ExitCode() const noexcept { return exitCode_; }
    pid_t Pid() const noexcept { return pid_; }
    const std::string& StandardOutput() const noexcept { return out_; }
    const std::string& StandardError() const noexcept { return err_; }

private:
    void readAvailable(int& fd, std::string& into) noexcept;
    bool reap(bool block) noexcept;
    void closeAll() noexcept;

    std::string fileName_;
    std::vector<std::string> arguments_;
    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1, pidFd_ = -1;
    bool started_ = false;
    bool exited_ = false;
    int exitCode_ = -1;
    std::string out_, err_;
};

}  // namespace eng
