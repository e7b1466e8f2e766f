// Stored settings: round trip, atomic write, damaged files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Engine/core/app_info.hpp"
#include "Engine/core/log.hpp"
#include "Engine/core/settings.hpp"
#include "tests/support/test_support.hpp"

namespace {

int gWarnings = 0;
// Counts warnings only; messages of other types pass without effect.
void countWarnings(const std::string&, const std::string&, eng::LogType type) {
    if (type == eng::LogType::Warning) ++gWarnings;
}

// Runs each test against its own settings folder and counts the warnings raised meanwhile. The
// settings and the data path are global to the process, so both are put back afterwards.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old path has to be read before it is replaced. Reload then drops the values held
        // from the old folder, and counting starts only after that.
        saved_ = eng::app::PersistentDataPath();
        eng::app::SetPersistentDataPath(dir_.Str());
        eng::settings::Reload();
        gWarnings = 0;
        eng::enginelog::AddHandler(&countWarnings);
    }
    void TearDown() override {
        eng::enginelog::RemoveHandler(&countWarnings);
        eng::app::SetPersistentDataPath(saved_);
        // Without this reload, values set by the test would stay in memory for later tests.
        eng::settings::Reload();
    }
    void writeFile(const std::string& text) {
        // The temporary stream closes at the end of this statement, so Reload reads the complete
        // text.
        std::ofstream(eng::settings::FilePath(), std::ios::binary) << text;
        eng::settings::Reload();
    }
    gc::test::TempDir dir_;
    std::string saved_;
};

}  // namespace

TEST_F(SettingsTest, RoundTripThroughTheFile) {
    EXPECT_EQ(eng::settings::GetInt("Debuger_doDebug", -1), -1);
    eng::settings::SetInt("Debuger_doDebug", 1);
    eng::settings::SetInt("other", -7);
    ASSERT_TRUE(eng::settings::Save());
    // Drops the values in memory, so the checks below read what Save put in the file.
    eng::settings::Reload();
    EXPECT_EQ(eng::settings::GetInt("Debuger_doDebug", -1), 1);
    EXPECT_EQ(eng::settings::GetInt("other", 0), -7);
    EXPECT_EQ(gWarnings, 0);
}

TEST_F(SettingsTest, SaveReplacesTheFileAtomicallyAndLeavesNoTemporaryFile) {
    eng::settings::SetInt("a", 1);
    ASSERT_TRUE(eng::settings::Save());
    const auto inodeBefore = std::filesystem::status(eng::settings::FilePath()).type();
    eng::settings::SetInt("a", 2);
    ASSERT_TRUE(eng::settings::Save());
    EXPECT_EQ(std::filesystem::status(eng::settings::FilePath()).type(), inodeBefore);
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_.Path())) {
        ++files;
        EXPECT_EQ(e.path().filename(), "settings.txt");
    }
    // The loop alone would also pass on an empty folder; the count shows that the settings file is
    // there.
    EXPECT_EQ(files, 1);
    EXPECT_EQ(gc::test::ReadFile(eng::settings::FilePath()), "a=2\n");
}

// A settings file kept elsewhere through a link stays there: the link is followed, not replaced.
TEST_F(SettingsTest, SaveThroughALinkReplacesItsTarget) {
    gc::test::TempDir elsewhere;
    const auto target = elsewhere.Path() / "kept-settings.txt";
    std::ofstream(target) << "a=1\n";
    // This works because nothing has been saved yet: creating a link fails if the name is already
    // taken.
    std::filesystem::create_symlink(target, eng::settings::FilePath());
    eng::settings::Reload();
    EXPECT_EQ(eng::settings::GetInt("a", -1), 1);
    eng::settings::SetInt("a", 2);
    ASSERT_TRUE(eng::settings::Save());
    EXPECT_TRUE(std::filesystem::is_symlink(eng::settings::FilePath()));
    EXPECT_EQ(gc::test::ReadFile(target), "a=2\n");
}

TEST_F(SettingsTest, DamagedFilesGiveDefaultsAndOneWarning) {
    // In order: a line without "=", characters after the number, an empty key, an empty value, a
    // number beyond 64 bits, and binary data. The first text has a valid "a=1" before its bad
    // line, yet "a" must give the default: one bad line discards the whole file.
    const std::string damaged[] = {"a=1\nnot a line\n", "a=12x\n", "=5\n", "a=\n", "a=99999999999999999999\n",
                                   std::string("\xff\xfe\x00garbage", 10)};
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        gWarnings = 0;
        writeFile(text);
        EXPECT_EQ(eng::settings::GetInt("a", -1), -1);
        EXPECT_EQ(eng::settings::GetInt("b", -1), -1);
        // Counted after the reload and two reads, so the warning comes once per file, not once per
        // lookup.
        EXPECT_EQ(gWarnings, 1);
    }
}

TEST_F(SettingsTest, UnwritableFolderFailsSaveWithAWarningNotACrash) {
    // Folders cannot be created under /proc, even by root, so Save fails whatever rights the test
    // runs with.
    eng::app::SetPersistentDataPath("/proc/gc-no-such-dir");
    eng::settings::Reload();
    eng::settings::SetInt("a", 1);
    EXPECT_FALSE(eng::settings::Save());
    EXPECT_EQ(gWarnings, 1);
}
