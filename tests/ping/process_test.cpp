/*
 * Runs real programs, mostly small shell scripts written into a temp folder, through ChildProcess
 * and checks what the parent gets back. The usual path is construct, Start, WaitForExit with a
 * limit, then read the exit code and the collected output. The harder cases check what is left
 * behind after a failed start, a kill or a destructor: two helpers ask the kernel about a pid, and
 * descriptor counts taken before and after must match. Those counts cover the whole process, so
 * anything else opened in between would upset them.
 */
#include "Engine/platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/ping/stand_in.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using eng::ChildProcess;
using eng::ProcessStartError;
using gc::test::TempDir;
using gc::test::WriteScript;

// True once pid is neither running nor a zombie of anyone (bounded wait).
bool processGone(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        // The stat entry disappears once the process has been reaped, so failing to open it means
        // the process is gone.
        if (!stat) return true;
        std::string content((std::istreambuf_iterator<char>(stat)), {});
        // The name in parentheses may itself hold spaces or a ')', so the search runs from the
        // end. In "42 (sleep) Z 1" the last ')' is at index 9 and the state letter at 11. A zombie
        // counts as gone: an orphan's zombie stays until its new parent reaps it, which this
        // process cannot hurry.
        const auto close = content.rfind(')');
        if (close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z') return true;
        std::this_thread::yield();
    }
    return false;
}

// Reaped means our own waitpid finds no such child any more.
bool reaped(pid_t pid) {
    int status = 0;
    // With WNOHANG a running child gives 0 and an unreaped zombie gives its pid, so both yield
    // false. The second case also reaps the zombie, so a repeated call would then return true.
    return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ChildProcessTest, SplitsArgumentLines) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    // Runs of blanks separate arguments and make none of their own, while an empty pair of quotes
    // does make an empty argument. Shell characters such as $, ; and | stay literal, since no
    // shell reads the line.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"-c 1 -W 3 127.0.0.1", {"-c", "1", "-W", "3", "127.0.0.1"}},
        {"  ping\t -c   1  ", {"ping", "-c", "1"}},
        {"-c \"echo a  b\" x", {"-c", "echo a  b", "x"}},
        {"\"\" x", {"", "x"}},
        {"a\\\"b", {"a\"b"}},
        {"$HOME;ls|*", {"$HOME;ls|*"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ChildProcess::SplitArguments(c.line), c.args) << "line: [" << c.line << "]";
}

TEST(ChildProcessTest, CapturesOutputsArgumentsAndExitCode) {
    TempDir dir;
    // The script reports its argument count first, so a quoted argument wrongly split at its blank
    // would show as 3 instead of 2.
    const auto script = WriteScript(dir.Path(), "prog", "echo \"out:$#:$1:$2\"\necho err-line >&2\nexit 3");
    ChildProcess p(script, std::string_view("first \"second arg\""));
    p.Start();
    ASSERT_TRUE(p.WaitForExit(10s));
    EXPECT_EQ(p.ExitCode(), 3);
    EXPECT_EQ(p.StandardOutput(), "out:2:first:second arg\n");
    EXPECT_EQ(p.StandardError(), "err-line\n");
}

TEST(ChildProcessTest, ReportsExitCodes) {
    TempDir dir;
    struct Case {
        const char* body;
        int code;
    };
    // Death by a signal is reported the way a shell does it, as 128 plus the signal number:
    // SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
    const Case cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
    for (const auto& c : cases) {
        ChildProcess p(WriteScript(dir.Path(), "prog", c.body), std::vector<std::string>{});
        p.Start();
        ASSERT_TRUE(p.WaitForExit(10s)) << c.body;
        EXPECT_EQ(p.ExitCode(), c.code) << c.body;
    }
}

TEST(ChildProcessTest, LooksUpNamesWithoutSlashOnPath) {
    ChildProcess p("sh", std::string_view("-c \"echo found\""));
    p.Start();
    ASSERT_TRUE(p.WaitForExit(10s));
    EXPECT_EQ(p.ExitCode(), 0);
    EXPECT_EQ(p.StandardOutput(), "found\n");
}

TEST(ChildProcessTest, ProgramThatCannotStartRaisesStartErrorWithSystemText) {
    TempDir dir;
    {
        // The content is a valid script, but the file never gets an execute bit, so the start
        // fails with EACCES rather than ENOENT.
        std::ofstream plain(dir.Path() / "not-executable");
        plain << "#!/bin/sh\nexit 0\n";
    }
    struct Case {
        std::string fileName;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"/system/bin/ping-not-here", ENOENT, "No such file or directory"},
        {(dir.Path() / "missing").string(), ENOENT, "No such file or directory"},
        {"gc-no-such-program-on-path", ENOENT, "No such file or directory"},
        {"", ENOENT, "No such file or directory"},
        {(dir.Path() / "not-executable").string(), EACCES, "Permission denied"},
    };
    const int fdsBefore = gc::test::OpenFdCount();
    for (const auto& c : cases) {
        ChildProcess p(c.fileName, std::string_view("-c 1"));
        try {
            p.Start();
            ADD_FAILURE() << "started " << c.fileName;
        } catch (const ProcessStartError& e) {
            EXPECT_EQ(e.Code(), c.code) << c.fileName;
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        // Waiting on a program that never started must return false rather than throw or hang.
        EXPECT_FALSE(p.WaitForExit(0ms));
    }
    EXPECT_EQ(gc::test::OpenFdCount(), fdsBefore);
}

TEST(ChildProcessTest, ChattyProgramOnBothPipesDoesNotBlock) {
    TempDir dir;
    // Far more than a pipe holds, on both outputs, interleaved: the wait must drain as it goes.
    const auto script = WriteScript(dir.Path(), "chatty",
                                    "i=0\nwhile [ $i -lt 4 ]; do head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; "
                                    "i=$((i+1)); done");
    ChildProcess p(script, std::vector<std::string>{});
    p.Start();
    ASSERT_TRUE(p.WaitForExit(60s));
    EXPECT_EQ(p.ExitCode(), 0);
    // Four rounds of 300000 bytes make 1200000 on each stream. The bytes are all NUL, so the size
    // also shows that the output is not cut at a zero byte.
    EXPECT_EQ(p.StandardOutput().size(), 1200000u);
    EXPECT_EQ(p.StandardError().size(), 1200000u);
}

TEST(ChildProcessTest, TimeOutThenKillEndsProgramAndWhatItStarted) {
    TempDir dir;
    const int fdsBefore = gc::test::OpenFdCount();
    // The script starts a grandchild and tells its pid; the kill must reach both.
    const auto script = WriteScript(dir.Path(), "hang", "sleep 30 &\necho $!\nwait");
    // Both are kept outside the block because the checks on them run after the destructor.
    pid_t pid = -1;
    std::string grandchild;
    {
        ChildProcess p(script, std::vector<std::string>{});
        p.Start();
        pid = p.Pid();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(p.WaitForExit(300ms));
        const auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(waited, 300ms);
        // Well below the script's 30 s sleep, so a wait that lasted until the program ended would
        // fail here.
        EXPECT_LT(waited, 20s);
        EXPECT_FALSE(p.HasExited());
        p.Kill();
        // No wait comes between, so Kill itself must have collected the exit status by the time it
        // returns.
        EXPECT_TRUE(p.HasExited());
        EXPECT_EQ(p.ExitCode(), 128 + SIGKILL);
        grandchild = p.StandardOutput();
        p.Kill();  // a second kill does nothing
    }
    EXPECT_TRUE(reaped(pid));
    ASSERT_FALSE(grandchild.empty());
    // A grandchild is not our child, so waitpid would report ECHILD even while it runs; only /proc
    // can tell. stol stops at the newline that echo added.
    EXPECT_TRUE(processGone(static_cast<pid_t>(std::stol(grandchild))));
    EXPECT_EQ(gc::test::OpenFdCount(), fdsBefore);
}

TEST(ChildProcessTest, DestroyingARunningProgramKillsAndReapsIt) {
    const int fdsBefore = gc::test::OpenFdCount();
    pid_t pid = -1;
    {
        ChildProcess p("sleep", std::string_view("30"));
        p.Start();
        pid = p.Pid();
        EXPECT_FALSE(p.WaitForExit(0ms));
    }
    // Checked apart from processGone, which also accepts a zombie and so cannot prove that the
    // destructor reaped the child.
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(gc::test::OpenFdCount(), fdsBefore);
}

// Not even one made without close-on-exec, as asio makes its sockets: a listening socket held by
// a child would go on taking connections after we closed it.
TEST(ChildProcessTest, ChildInheritsNoDescriptorOfOurs) {
    // Made without SOCK_CLOEXEC, so it would survive exec unless the start keeps it from the
    // child.
    const int leaky = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(leaky, 0);
    ChildProcess p("sh", std::string_view("-c \"echo ready; sleep 30\""));
    p.Start();
    // Listed once the program runs: just after the start the kernel may still be closing the
    // descriptors marked close-on-exec.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (p.StandardOutput().empty() && std::chrono::steady_clock::now() < deadline) p.WaitForExit(10ms);
    ASSERT_EQ(p.StandardOutput(), "ready\n");
    std::vector<std::string> child;
    // Must be listed before the kill, as the entries vanish with the process. The link target is
    // kept only to make a failure message readable.
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p.Pid()) + "/fd")) {
        std::error_code ec;
        child.push_back(e.path().filename().string() + " " + std::filesystem::read_symlink(e.path(), ec).string());
    }
    p.Kill();
    ::close(leaky);
    // Standard input, output and error must be there; without this check an empty listing would
    // pass the loop below unnoticed.
    EXPECT_GE(child.size(), 3u);
    // stoi reads just the leading number, so an entry like "2 pipe:[81]" counts as descriptor 2.
    for (const auto& entry : child)
        EXPECT_LE(std::stoi(entry), 2) << "the child holds a descriptor it was not meant to get: " << entry;
}

}  // namespace
