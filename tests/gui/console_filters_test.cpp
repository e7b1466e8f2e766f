// The console's filters, the filter panel, copying and saving, on the headless backend: with
// every filter off the window draws what it draws without them; the level, text and collapse
// settings pick the lines the window shows; the text filter sees only the redacted text; "Copy"
// puts exactly the shown lines on the clipboard. Also the GUI layer's text field typed by code.
#include <gtest/gtest.h>

#include <cfloat>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/gui.hpp"
#include "Engine/gui/headless.hpp"
#include "tests/support/headless_console.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace gui = eng::gui;
namespace fs = std::filesystem;
using Base::Debuger;
using gui::Widget;

// Every field of a record, for comparing passes record by record with readable differences.
std::string describe(const gui::Record& r) {
    const auto& s = r.style;
    std::ostringstream os;
    os << gui::WidgetName(r.kind) << " '" << r.text << "' field='" << r.field << "' rect=" << r.rect.x << ","
       << r.rect.y << "," << r.rect.width << "," << r.rect.height << " scroll=" << r.scroll.x << "," << r.scroll.y
       << " content=" << r.content.x << "," << r.content.y << " boxed=" << r.boxed << " enabled=" << r.enabled
       << " pressed=" << r.pressed << " style=" << s.textSize << "/" << s.textColor.r << "," << s.textColor.g << ","
       << s.textColor.b << "," << s.textColor.a << "/" << static_cast<int>(s.align) << "/" << s.wrap << "/"
       << s.exactWidth << "x" << s.exactHeight << "/" << s.fillWidth << s.fillHeight;
    return os.str();
}

std::vector<std::string> describe(const std::vector<gui::Record>& pass, size_t from = 0, size_t to = SIZE_MAX) {
    std::vector<std::string> out;
    for (size_t i = from; i < pass.size() && i < to; ++i) out.push_back(describe(pass[i]));
    return out;
}

// The first record that differs, if any.
void expectSamePass(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        if (got[i] != want[i]) {
            ADD_FAILURE() << "record " << i << ":\n  got  " << got[i] << "\n  want " << want[i];
            return;
        }
    }
    EXPECT_EQ(got.size(), want.size());
}

class ConsoleFilters : public ::testing::Test {
protected:
    void SetUp() override {
        inst = gc::test::StartHeadlessConsole(loop, backend);
        ASSERT_TRUE(eng::IsAlive(inst));
    }
    void TearDown() override { gc::test::StopHeadlessConsole(); }
    // Lines of all three levels: repeated texts, texts that differ only in a hidden address, a
    // line of a colour of its own, and more lines than the view holds.
    static void queueConsole() {
        const eng::Color grey{0.5f, 0.5f, 0.5f, 1};
        const std::vector<std::pair<std::string, eng::Color>> lines{
            {"[10:00:00.000] boot", Debuger::colorLog},
            {"[10:00:00.100] slow reply from 10.0.0.1", Debuger::colorWrn},
            {"[10:00:01.000] heartbeat ok", Debuger::colorLog},
            {"[10:00:02.000] heartbeat ok", Debuger::colorLog},
            {"[10:00:03.000] heartbeat ok", Debuger::colorLog},
            {"[10:00:03.500] heartbeat ok", Debuger::colorErr},
            {"[10:00:04.000] link lost to sea-gateway.example.com:50000", Debuger::colorErr},
            {"[10:00:05.000] Heartbeat OK", Debuger::colorLog},
            {"[10:00:06.000] slow reply from 10.0.0.2", Debuger::colorWrn},
            {"[10:00:06.500] slow reply from 10.0.0.3", Debuger::colorWrn},
            {"[10:00:07.000] retry port 7001", Debuger::colorLog},
            {"[10:00:07.100] boom", Debuger::colorErr},
            {"[10:00:07.200] retry port 7002", Debuger::colorLog},
            {"engine: grey line", grey},
            {"[10:00:08.000] a long line that wraps in the view because it goes on and on and on", Debuger::colorLog},
            {"[10:00:09.000] tail", Debuger::colorLog},
        };
        std::lock_guard lock(Debuger::toLogQueueLock);
        for (const auto& l : lines) Debuger::toLogQueue.push_back(l);
    }
    void frame() { loop.RunFrame(); }
    void press(const std::string& caption) {
        backend.PressNextPass(caption);
        frame();
        ASSERT_TRUE(backend.UnmatchedPresses().empty()) << caption;
    }
    // The console window's records (window 0), from its Window record to its EndWindow.
    std::vector<std::string> consoleWindow() const {
        const auto& pass = backend.LastPass();
        EXPECT_FALSE(pass.empty());
        size_t end = 0;
        while (end < pass.size() && pass[end].kind != Widget::EndWindow) ++end;
        return describe(pass, 0, end + 1);
    }
    // The texts inside the log view, with the colour of each.
    std::vector<std::pair<std::string, eng::Color>> drawnLines() const {
        std::vector<std::pair<std::string, eng::Color>> out;
        bool inView = false;
        for (const auto& r : backend.LastPass()) {
            if (r.kind == Widget::Scroll) inView = true;
            else if (r.kind == Widget::EndScroll) inView = false;
            else if (inView && r.kind == Widget::Text) out.emplace_back(r.text, r.style.textColor);
        }
        return out;
    }
    std::vector<std::string> drawnTexts() const {
        std::vector<std::string> out;
        for (const auto& [text, color] : drawnLines()) out.push_back(text);
        return out;
    }
    std::vector<std::string> buttonCaptions() const {
        std::vector<std::string> out;
        for (const auto* r : backend.Find(Widget::Button)) out.push_back(r->text);
        return out;
    }
    const gui::Record* button(const std::string& caption) const {
        auto found = backend.Find(Widget::Button, caption);
        return found.empty() ? nullptr : found.front();
    }

    eng::FrameLoop loop;
    gui::HeadlessBackend backend;
    std::shared_ptr<Debuger> inst;
};

// The key promise: with every filter off (never touched, or cleared again) the pass is the plain
// window's, record for record, and an open panel adds its window after the console's without
// changing the console's records.
TEST_F(ConsoleFilters, AllOffDrawsThePlainWindowRecordForRecord) {
    queueConsole();
    frame();
    frame();  // the scroll position settles at the end
    ASSERT_FALSE(inst->consoleFilter.Active());
    const std::vector<std::string> plain = describe(backend.LastPass());
    // What the plain window draws: every kept line's redacted text in the line's own style.
    std::vector<std::string> expected;
    for (const auto& line : Debuger::logList) expected.push_back(line.shown);
    ASSERT_EQ(drawnTexts(), expected);
    ASSERT_EQ(expected.size(), 16u);
    const auto scroll = backend.Find(Widget::EndScroll).at(0);
    ASSERT_GT(scroll->scroll.y, 0) << "the lines must overflow the view, so that the scroll position counts";

    // The panel open with the filters off: the console's records are unchanged; the panel comes
    // after them, out of the window's top strip.
    inst->showConsoleFilters = true;
    frame();
    expectSamePass(consoleWindow(), plain);
    const auto windows = backend.Find(Widget::Window);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[1]->text, "Console filters");
    EXPECT_GE(windows[1]->rect.y, inst->windRect.y + 28);
    EXPECT_LE(windows[1]->rect.x + windows[1]->rect.width, 1280);

    // Every filter on, then "Clear filters", then the panel closed: the plain pass again.
    backend.TypeNextPass("console-filter-text", "heartbeat");
    press("Collapse");
    press("Log 10");
    EXPECT_TRUE(inst->consoleFilter.Active());
    EXPECT_NE(drawnTexts(), expected);
    press("Clear filters");
    EXPECT_FALSE(inst->consoleFilter.Active());
    inst->showConsoleFilters = false;
    frame();
    frame();
    expectSamePass(describe(backend.LastPass()), plain);

    // A filter that is on but keeps every line draws the lines exactly as the plain window does.
    inst->consoleFilter.text = " ";  // in every line
    ASSERT_TRUE(inst->consoleFilter.Active());
    frame();
    expectSamePass(describe(backend.LastPass()), plain);
}

TEST_F(ConsoleFilters, SettingsPickTheShownLines) {
    queueConsole();
    frame();
    using F = Debuger::ConsoleFilter;
    struct Case {
        const char* what;
        F filter;
        std::vector<std::string> lines;
    };
    const std::string slow = "slow reply from [ip]";
    const std::vector<Case> cases{
        {"errors only", F{.showLog = false, .showWrn = false},
         {"[10:00:03.500] heartbeat ok", "[10:00:04.000] link lost to [host]", "[10:00:07.100] boom"}},
        {"no log lines",
         F{.showLog = false},
         {"[10:00:00.100] " + slow, "[10:00:03.500] heartbeat ok", "[10:00:04.000] link lost to [host]",
          "[10:00:06.000] " + slow, "[10:00:06.500] " + slow, "[10:00:07.100] boom"}},
        {"text in any case", F{.text = "HEARTBEAT"},
         {"[10:00:01.000] heartbeat ok", "[10:00:02.000] heartbeat ok", "[10:00:03.000] heartbeat ok",
          "[10:00:03.500] heartbeat ok", "[10:00:05.000] Heartbeat OK"}},
        {"text over the stamp", F{.text = "10:00:07"},
         {"[10:00:07.000] retry port [hidden]", "[10:00:07.100] boom", "[10:00:07.200] retry port [hidden]"}},
        {"text no line has", F{.text = "nothing like it"}, {}},
        // Runs of one level whose text after the stamp is the same; the first line stands for
        // the run. Lines that differ only in a hidden address look the same, so they join too.
        {"collapse",
         F{.collapse = true},
         {"[10:00:00.000] boot", "[10:00:00.100] " + slow, "[10:00:01.000] heartbeat ok (x3)",
          "[10:00:03.500] heartbeat ok", "[10:00:04.000] link lost to [host]", "[10:00:05.000] Heartbeat OK",
          "[10:00:06.000] " + slow + " (x2)", "[10:00:07.000] retry port [hidden]", "[10:00:07.100] boom",
          "[10:00:07.200] retry port [hidden]", "engine: grey line",
          "[10:00:08.000] a long line that wraps in the view because it goes on and on and on", "[10:00:09.000] tail"}},
        // Filtering comes first: lines made consecutive by a hidden level collapse.
        {"collapse without errors", F{.showErr = false, .text = "retry", .collapse = true},
         {"[10:00:07.000] retry port [hidden] (x2)"}},
        {"collapse with a text", F{.text = "ok", .collapse = true},
         {"[10:00:01.000] heartbeat ok (x3)", "[10:00:03.500] heartbeat ok", "[10:00:05.000] Heartbeat OK"}},
        // A colour of its own counts as a log line.
        {"log lines only, grey among them", F{.showWrn = false, .showErr = false, .text = "grey"}, {"engine: grey line"}},
        {"no level at all", F{.showLog = false, .showWrn = false, .showErr = false}, {}},
    };
    for (const Case& c : cases) {
        inst->consoleFilter = c.filter;
        frame();
        EXPECT_EQ(inst->visibleLines(), c.lines) << c.what;
        EXPECT_EQ(drawnTexts(), c.lines) << c.what;
        // Each drawn line keeps its own style, colour included.
        const auto rows = inst->visibleRows();
        const auto drawn = drawnLines();
        ASSERT_EQ(rows.size(), drawn.size()) << c.what;
        for (size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(drawn[i].second, Debuger::logList[rows[i].index].color) << c.what << " #" << i;
    }
}

// Typing a hidden address, host or port finds nothing: the filter sees only what is shown.
TEST_F(ConsoleFilters, TextFilterMatchesTheRedactedTextOnly) {
    queueConsole();
    frame();
    struct Case {
        const char* text;
        size_t lines;
    };
    for (const Case& c : std::vector<Case>{{"10.0.0.1", 0},
                                           {"10.0.0", 0},
                                           {"example", 0},
                                           {"sea-gateway", 0},
                                           {"50000", 0},
                                           {"7001", 0},
                                           {"[ip]", 3},
                                           {"[HOST]", 1},
                                           {"port [hidden]", 2}}) {
        inst->consoleFilter.text = c.text;
        frame();
        EXPECT_EQ(drawnTexts().size(), c.lines) << c.text;
        for (const auto& line : inst->visibleLines()) {
            EXPECT_EQ(line.find("10.0.0."), std::string::npos) << line;
            EXPECT_EQ(line.find("example"), std::string::npos) << line;
        }
    }
}

// The panel: counts over every kept line whatever is shown, toggles that grey out when off, the
// text field, "Collapse", "Clear filters"; a change scrolls the view to its end.
TEST_F(ConsoleFilters, PanelCountsAndTogglesDriveTheFilter) {
    queueConsole();
    frame();
    press("Up");  // away from the end
    inst->showConsoleFilters = true;
    frame();
    EXPECT_EQ(buttonCaptions(), (std::vector<std::string>{"Clear", "SEA", "Connect", "Up", "Down", "Log 10",
                                                          "Warning 3", "Error 3", "Clear filters", "Collapse", "Copy",
                                                          "Save"}));
    const gui::Record* field = backend.Find(Widget::TextField).at(0);
    EXPECT_EQ(field->field, "console-filter-text");
    EXPECT_EQ(field->text, "");
    EXPECT_EQ(button("Warning 3")->style.textColor, Debuger::colorWrn);
    const float upAt = inst->scrollPos.y;
    ASSERT_LT(upAt, FLT_MAX);

    press("Warning 3");
    EXPECT_FALSE(inst->consoleFilter.showWrn);
    EXPECT_EQ(inst->scrollPos.y, FLT_MAX);  // the view goes to its end
    frame();
    EXPECT_EQ(button("Warning 3")->style.textColor, (eng::Color{0.5f, 0.5f, 0.5f, 1}));  // still counted
    EXPECT_EQ(drawnTexts().size(), 13u);

    backend.TypeNextPass("console-filter-text", "Retry");
    frame();
    ASSERT_TRUE(backend.UnmatchedPresses().empty());
    EXPECT_EQ(inst->consoleFilter.text, "Retry");
    frame();
    EXPECT_EQ(backend.Find(Widget::TextField).at(0)->text, "Retry");  // the field keeps it
    EXPECT_EQ(drawnTexts(), (std::vector<std::string>{"[10:00:07.000] retry port [hidden]",
                                                      "[10:00:07.200] retry port [hidden]"}));

    press("Error 3");
    press("Collapse");
    EXPECT_TRUE(inst->consoleFilter.collapse);
    frame();
    EXPECT_EQ(drawnTexts(), std::vector<std::string>{"[10:00:07.000] retry port [hidden] (x2)"});
    EXPECT_EQ(button("Collapse")->style.textColor, (eng::Color{0.55f, 0.85f, 1.0f, 1}));

    // New lines count at once; "Clear filters" brings every setting back, the panel stays.
    Debuger::Err("late");
    frame();
    EXPECT_NE(button("Error 4"), nullptr);
    press("Clear filters");
    EXPECT_FALSE(inst->consoleFilter.Active());
    EXPECT_TRUE(inst->showConsoleFilters);
    frame();
    EXPECT_EQ(drawnTexts().size(), 17u);
    EXPECT_EQ(backend.Find(Widget::TextField).at(0)->text, "");
}

TEST_F(ConsoleFilters, CopyPutsExactlyTheShownLinesOnTheClipboard) {
    queueConsole();
    frame();
    Debuger::debugWorking.store(true);  // so that the copy's own line is logged
    inst->showConsoleFilters = true;
    inst->consoleFilter = Debuger::ConsoleFilter{.showLog = false, .collapse = true};
    gui::SetClipboardText("before");
    press("Copy");
    const std::string expected =
        "[10:00:00.100] slow reply from [ip]\n[10:00:03.500] heartbeat ok\n[10:00:04.000] link lost to [host]\n"
        "[10:00:06.000] slow reply from [ip] (x2)\n[10:00:07.100] boom";
    EXPECT_EQ(gui::ClipboardText(), expected);
    {
        std::lock_guard lock(Debuger::toLogQueueLock);
        ASSERT_FALSE(Debuger::toLogQueue.empty());
        const std::string& logged = Debuger::toLogQueue.back().first;
        EXPECT_EQ(logged.substr(logged.find("] ") + 2), "Copied 5 lines");
    }

    // Nothing shown: an empty clipboard, and the count says so.
    inst->consoleFilter = Debuger::ConsoleFilter{.text = "no such line"};
    inst->copyVisibleLines();
    EXPECT_EQ(gui::ClipboardText(), "");
    {
        std::lock_guard lock(Debuger::toLogQueueLock);
        EXPECT_NE(Debuger::toLogQueue.back().first.find("Copied 0 lines"), std::string::npos);
    }

    // The exception view shows the exception text, whatever the filters: that is what goes.
    Debuger::exceptionStr = "NullReferenceException at 10.1.2.3:80\n  at Stack.Frame()";
    inst->copyVisibleLines();
    EXPECT_EQ(gui::ClipboardText(), "NullReferenceException at [ip]\n  at Stack.Frame()");
    Debuger::debugWorking.store(false);
    Debuger::resetLogFiles();
}

// "Save" is the console's saveLogToDisk: every kept line, labelled, whatever the filters show.
TEST_F(ConsoleFilters, SaveWritesTheLogFile) {
    gc::test::TempDir dir;
    const std::string saved = eng::app::PersistentDataPath();
    eng::app::SetPersistentDataPath(dir.Str());
    {
        std::lock_guard lock(Debuger::toLogQueueLock);
        Debuger::toLogQueue.emplace_back("[10:00:00.000] kept at 10.0.0.1", Debuger::colorLog);
        Debuger::toLogQueue.emplace_back("[10:00:01.000] failed", Debuger::colorErr);
    }
    frame();
    inst->showConsoleFilters = true;
    inst->consoleFilter.showLog = false;
    press("Save");
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir.Path()))
        if (e.path().filename().string().rfind("log", 0) == 0 && e.path().extension() == ".txt") files.push_back(e.path());
    eng::app::SetPersistentDataPath(saved);
    ASSERT_EQ(files.size(), 1u);
    const std::string text = gc::test::ReadFile(files[0]);
    EXPECT_NE(text.find("\n\nlog:>[10:00:00.000] kept at 10.0.0.1\nerror:>[10:00:01.000] failed\n"), std::string::npos)
        << text;
}

// The GUI layer's field typed by code: the typing lands on its field in the next pass only, is
// spent on a disabled field without effect, and is reported when no field has its id.
TEST(GuiTextField, TypingByCodeLandsOnceOnAnEnabledField) {
    eng::FrameLoop loop;
    gui::HeadlessBackend backend;
    loop.SetBackend(&backend);
    std::string a = "start", b = "other";
    bool disableB = false;
    struct Fields : eng::Behaviour {
        std::string* a;
        std::string* b;
        bool* disableB;
        void OnGUI() override {
            *a = gui::TextField("a", *a, gui::Style{}, {.width = 100});
            gui::SetEnabled(!*disableB);
            *b = gui::TextField("b", *b, gui::Style{});
            gui::SetEnabled(true);
        }
    };
    eng::World::Get().Clear();
    eng::app::SetPlaying(true);
    auto fields = eng::World::Get().CreateEntity("fields")->AddComponent<Fields>();
    fields->a = &a;
    fields->b = &b;
    fields->disableB = &disableB;

    EXPECT_EQ(gui::TextField("a", "outside a pass", gui::Style{}), "outside a pass");
    loop.RunFrame();
    EXPECT_EQ(a, "start");
    backend.TypeNextPass("a", "typed");
    EXPECT_EQ(a, "start");  // waits for the pass
    loop.RunFrame();
    EXPECT_EQ(a, "typed");
    EXPECT_TRUE(backend.UnmatchedPresses().empty());
    const auto* rec = backend.Find(Widget::TextField).at(0);
    EXPECT_EQ(rec->field, "a");
    EXPECT_EQ(rec->text, "typed");
    EXPECT_FLOAT_EQ(rec->rect.width, 100);
    loop.RunFrame();
    EXPECT_EQ(a, "typed");  // spent

    disableB = true;
    backend.TypeNextPass("b", "ignored");
    backend.TypeNextPass("missing", "x");
    loop.RunFrame();
    EXPECT_EQ(b, "other");
    EXPECT_FALSE(backend.Find(Widget::TextField).at(1)->enabled);
    EXPECT_EQ(backend.UnmatchedPresses(), (std::vector<std::string>{"b", "missing"}));
    disableB = false;
    loop.RunFrame();
    EXPECT_EQ(b, "other");  // the typing was spent on the disabled field
    eng::World::Get().Clear();
}

}  // namespace
