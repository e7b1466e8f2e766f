// Whole-file outputs: what is at the path decides how it is written, and nothing the user put
// there is replaced by a plain file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "Engine/core/output_file.hpp"
#include "tests/support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// One row of the table: setUp fills an empty folder and names the path, WriteOutputFile runs on
// it, then check looks at the folder. check runs for failing cases too, to show that a refused
// write changed nothing.
struct Case {
    const char* name;
    // Prepares the folder and returns the path to write.
    std::function<fs::path(const fs::path& dir)> setUp;
    bool ok;
    const char* error;  // part of the reason when !ok
    // Checks what the folder holds afterwards.
    std::function<void(const fs::path& dir)> check;
};

// The stream is a temporary, so it is flushed and closed at the end of the statement and the text
// is on disk before the caller goes on.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Only the expected names: no temporary file is left behind.
void expectNames(const fs::path& dir, std::vector<std::string> names) {
    std::vector<std::string> seen;
    for (auto& e : fs::directory_iterator(dir)) seen.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so both lists are sorted before they are compared.
    std::sort(seen.begin(), seen.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(seen, names);
}

// Carries the descriptor from one case's setUp to its check. It has to stay open in between,
// because a link into /proc/self/fd resolves only while that descriptor is open.
int gOpenFd = -1;

// Makes a character device with major number 1. Returns false where the process lacks the
// privilege for mknod, which the caller turns into a skip.
bool makeDevice(const fs::path& p, unsigned minor) {
    return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
}

}  // namespace

TEST(OutputFile, WhatIsAtThePathDecidesHowItIsWritten) {
    const Case cases[] = {
        {"new file", [](const fs::path& d) { return d / "out.json"; }, true, "",
         [](const fs::path& d) {
             EXPECT_EQ(gc::test::ReadFile(d / "out.json"), "new");
             expectNames(d, {"out.json"});
         }},
        {"regular file keeps its permissions",
         [](const fs::path& d) {
             // The old text is longer than "new", so a write that failed to drop the old content
             // would leave a visible tail.
             writeFile(d / "out.json", "old old old");
             // Owner-only access differs from what a new file gets under a common umask, so a
             // replacement that did not carry the mode over would fail the check.
             fs::permissions(d / "out.json", fs::perms::owner_read | fs::perms::owner_write);
             return d / "out.json";
         },
         true, "",
         [](const fs::path& d) {
             EXPECT_EQ(gc::test::ReadFile(d / "out.json"), "new");
             EXPECT_EQ(fs::status(d / "out.json").permissions() & fs::perms::all,
                       fs::perms::owner_read | fs::perms::owner_write);
             expectNames(d, {"out.json"});
         }},
        {"link to a file in another folder",
         [](const fs::path& d) {
             fs::create_directory(d / "real");
             writeFile(d / "real" / "target.json", "old");
             // A relative target counts from the link's own folder, not from the working
             // directory, so the writer has to resolve it that way.
             fs::create_symlink("real/target.json", d / "link.json");
             return d / "link.json";
         },
         true, "",
         [](const fs::path& d) {
             EXPECT_TRUE(fs::is_symlink(d / "link.json"));
             EXPECT_EQ(gc::test::ReadFile(d / "real" / "target.json"), "new");
             // Both folders are listed, since a temporary file could be left next to the target as
             // well as next to the link.
             expectNames(d / "real", {"target.json"});
             expectNames(d, {"link.json", "real"});
         }},
        {"chain of links, the last one dangling",
         [](const fs::path& d) {
             fs::create_directory(d / "real");
             // The path resolves as a, then b, then real/made.json, which does not exist yet. The
             // write has to create that last file and leave both links in place. One link is
             // absolute and one relative, so both kinds are followed.
             fs::create_symlink(d / "real" / "made.json", d / "b");
             fs::create_symlink("b", d / "a");
             return d / "a";
         },
         true, "",
         [](const fs::path& d) {
             EXPECT_TRUE(fs::is_symlink(d / "a"));
             EXPECT_TRUE(fs::is_symlink(d / "b"));
             EXPECT_EQ(gc::test::ReadFile(d / "real" / "made.json"), "new");
         }},
        {"descriptor link to an open file: appended through the descriptor",
         [](const fs::path& d) {
             writeFile(d / "stdout.txt", "console line\n");
             // The file already holds a line, and the check expects it to survive with "new" after
             // it. Truncating the file or renaming another one over it would lose that line.
             gOpenFd = ::open((d / "stdout.txt").c_str(), O_WRONLY | O_APPEND);
             fs::create_symlink("/proc/self/fd/" + std::to_string(gOpenFd), d / "stdout");
             return d / "stdout";
         },
         true, "",
         [](const fs::path& d) {
             // The file under the descriptor is the one that got the text, not a new one by its name.
             EXPECT_EQ(gc::test::ReadFile(d / "stdout.txt"), "console line\nnew");
             EXPECT_TRUE(fs::is_symlink(d / "stdout"));
             ::close(gOpenFd);
         }},
        {"link loop", [](const fs::path& d) {
             // A symbolic link may name something that does not exist, so x can be made before y.
             // Following them goes from x to y and back without end, and the write has to give up
             // with an error.
             fs::create_symlink("y", d / "x");
             fs::create_symlink("x", d / "y");
             return d / "x";
         },
         false, "symbolic links", [](const fs::path& d) { expectNames(d, {"x", "y"}); }},
        {"a folder", [](const fs::path& d) {
             fs::create_directory(d / "sub");
             return d / "sub";
         },
         false, "Is a directory", [](const fs::path& d) { EXPECT_TRUE(fs::is_directory(d / "sub")); }},
        {"missing folder", [](const fs::path& d) { return d / "missing" / "out.json"; }, false, "No such file",
         [](const fs::path& d) { expectNames(d, {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that expectNames sees only what this case made.
        gc::test::TempDir dir;
        const fs::path path = c.setUp(dir.Path());
        std::string error;
        EXPECT_EQ(eng::files::WriteOutputFile(path.string(), "new", &error), c.ok) << error;
        if (!c.ok) {
            // Only a part of the reason is compared, so the rest of the message may change freely.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        c.check(dir.Path());
    }
}

// A FIFO and device nodes are written through, never replaced.
TEST(OutputFile, FifosAndDevicesAreWrittenInPlace) {
    gc::test::TempDir dir;
    const fs::path fifo = dir.Path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string read;
    // Opening a FIFO for writing normally waits for a reader, so the reader needs its own thread.
    // It reads until end of file, which comes when the writer closes its end; join therefore also
    // proves that the writer closed it, and makes the text available to this thread.
    std::thread reader([&] {
        std::ifstream in(fifo, std::ios::binary);
        read.assign(std::istreambuf_iterator<char>(in), {});
    });
    std::string error;
    EXPECT_TRUE(eng::files::WriteOutputFile(fifo.string(), "through the fifo", &error)) << error;
    reader.join();
    EXPECT_EQ(read, "through the fifo");
    EXPECT_TRUE(fs::is_fifo(fifo));

    // Copies of /dev/null and /dev/full (a container may not allow making them).
    const fs::path null = dir.Path() / "null", full = dir.Path() / "full";
    // The skip leaves the test at this point, after the FIFO checks have already run.
    if (!makeDevice(null, 3) || !makeDevice(full, 7)) GTEST_SKIP() << "cannot make device nodes here";
    EXPECT_TRUE(eng::files::WriteOutputFile(null.string(), "gone", &error)) << error;
    EXPECT_TRUE(fs::is_character_file(null));
    // A device like /dev/full accepts the open and fails the write with ENOSPC, so this covers an
    // error that shows up only once data is written.
    EXPECT_FALSE(eng::files::WriteOutputFile(full.string(), "no room", &error));
    EXPECT_EQ(error, "No space left on device");
    EXPECT_TRUE(fs::is_character_file(full));
    fs::create_symlink(full, dir.Path() / "to-full");
    // The same failure reached through a link: neither the link nor the device behind it may be
    // replaced.
    EXPECT_FALSE(eng::files::WriteOutputFile((dir.Path() / "to-full").string(), "no room", &error));
    EXPECT_TRUE(fs::is_character_file(full));
    EXPECT_TRUE(fs::is_symlink(dir.Path() / "to-full"));
}
