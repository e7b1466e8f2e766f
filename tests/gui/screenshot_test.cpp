// The program's real window under Xvfb: --screenshot draws the frames and writes a PNG of the
// window's size that shows the console (not one flat colour).
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "Engine/platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace {

struct Picture {
    int width = 0, height = 0;
    std::set<unsigned> colours;
    long bright = 0;  // near-white pixels: text
};

Picture load(const std::string& file) {
    Picture p;
    int channels = 0;
    unsigned char* data = stbi_load(file.c_str(), &p.width, &p.height, &channels, 3);
    if (!data) return p;
    for (long i = 0; i < static_cast<long>(p.width) * p.height; ++i) {
        const unsigned char* px = data + i * 3;
        p.colours.insert(static_cast<unsigned>(px[0]) << 16 | static_cast<unsigned>(px[1]) << 8 | px[2]);
        p.bright += px[0] > 200 && px[1] > 200 && px[2] > 200;
    }
    stbi_image_free(data);
    return p;
}

TEST(Screenshot, WindowDrawsTheConsoleAndWritesAPngOfItsSize) {
    if (!gc::test::XvfbRunAvailable()) GTEST_SKIP() << "xvfb-run is not installed";
    // Under the address sanitizer, the window system's own libraries (D-Bus, Mesa) leave
    // allocations at exit that are not the program's; the program's code is leak-checked
    // in-process by the headless tests.
    setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
    gc::test::TempDir dir;
    const std::string png = (dir.Path() / "console.png").string();
    struct Case {
        std::string screen;
        int width, height;
    };
    for (const Case& c : {Case{"", 1280, 800}, Case{"1024x640", 1024, 640}}) {
        std::vector<std::string> args{"--screenshot", png, "--frames", "5", "--data-dir", (dir.Path() / "data").string()};
        if (!c.screen.empty()) args.insert(args.end(), {"--screen", c.screen});
        std::filesystem::remove(png);
        const gc::test::XvfbRun run = gc::test::RunUnderXvfb(GC_CONSOLE_EXE, args);
        ASSERT_TRUE(run.finished) << "the program did not finish";
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const Picture p = load(png);
        EXPECT_EQ(p.width, c.width) << c.screen;
        EXPECT_EQ(p.height, c.height) << c.screen;
        // Background, window, buttons and anti-aliased text: many colours, and white text.
        EXPECT_GT(p.colours.size(), 20u) << c.screen;
        EXPECT_GT(p.bright, 200) << c.screen;
    }
}

TEST(Screenshot, WithoutAWindowTheProgramRefusesAndWritesNothing) {
    gc::test::TempDir dir;
    const std::string png = (dir.Path() / "none.png").string();
    eng::ChildProcess run(GC_CONSOLE_EXE, std::vector<std::string>{"--headless", "--screenshot", png, "--data-dir",
                                                                   (dir.Path() / "data").string()});
    run.Start();
    ASSERT_TRUE(run.WaitForExit(std::chrono::seconds(30)));
    EXPECT_EQ(run.ExitCode(), 2);
    EXPECT_NE(run.StandardError().find("--screenshot needs a window"), std::string::npos) << run.StandardError();
    EXPECT_FALSE(std::filesystem::exists(png));
}

}  // namespace
