#pragma once
// Helpers shared by the tests: temporary folders, pumping the main thread, counting resources.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Engine/core/clock.hpp"

namespace gc::test {

// A fresh folder under the system temp dir, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const noexcept { return path_; }
    std::string Str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Main thread: runs posted work until pred() or timeout; true when pred() held.
bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Main thread: runs posted work for the whole duration.
void PumpFor(std::chrono::milliseconds duration);

// Open file descriptors and threads of this process (from /proc/self).
int OpenFdCount();
int ThreadCount();

// True when this machine can bind the IPv6 loopback address (::1).
bool HasIpv6Loopback();

// 12:00 on 23 December 2026: the civil time the clock tests fix.
inline eng::clock::CivilTime Noon() { return {.year = 2026, .month = 12, .day = 23, .hour = 12}; }

// Empties the console: its queue of lines, its list and its last exception.
void ClearConsoleLines();

// Reads a whole file; empty when missing.
std::string ReadFile(const std::filesystem::path& path);
// The lines of `text`, without their line ends.
std::vector<std::string> SplitLines(const std::string& text);

// A listening TCP socket on 127.0.0.1 with a port of the system's choosing; throws
// std::runtime_error naming `who` when it cannot listen. The caller closes the descriptor.
int ListenOnLoopback(int backlog, uint16_t& port, const std::string& who);

// A program run under xvfb-run (a 1280x800x24 screen on a free display number).
struct XvfbRun {
    bool finished = false;  // it ended within the time-out (else it was killed)
    int exitCode = -1;      // the program's own exit status; xvfb-run's when the program never ran
    std::string out, err;
};
bool XvfbRunAvailable();
// xvfb-run's own exit status is not the program's: its clean-up of its temporary folder can fail
// when runs overlap (status 5 after the program ended well), and parallel runs can race for a
// display number (then Xvfb does not start and the run is tried again, three times in all).
XvfbRun RunUnderXvfb(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::seconds timeout = std::chrono::seconds(90));
// For window tests on a machine without a display: runs this test program again under xvfb-run
// for the tests `filter` names (one test), with leak checks off (the window system's libraries
// leave allocations at exit that are not ours), and fails unless that run passed; a test skipped
// there is skipped here too, with that run's output.
void RerunUnderXvfb(const std::string& filter, std::chrono::seconds timeout = std::chrono::seconds(90));

}  // namespace gc::test
