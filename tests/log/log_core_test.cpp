// The log core: stamps, joining, the bounded queue, the levels' switches, the engine-log hook,
// exception collection, the noise filter, the stored flags and the instance's life cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include "Engine/gui/gui_reports.hpp"
#include "tests/log/log_fixture.hpp"

namespace {

using namespace gc::test;

// Has a ToString and no stream operator, while Streamable below has only the operator, so each one
// proves a different way for joinLogValues to turn an object into text.
struct WithToString {
    std::string ToString() const { return "point(1,2)"; }
};
struct Streamable {};
std::ostream& operator<<(std::ostream& os, const Streamable&) { return os << "streamed"; }
// The underlying type is uint8_t, which a stream would write as a character. The expected "7" for
// Second shows that an enum value is joined as its number.
enum class Kind : uint8_t { First = 1, Second = 7 };

// Adds nothing to LogFixture beyond a suite name of its own. Unless a test moves clock_, the time
// stands at 09:05:07.042 on 7 March 2025, so the tests can spell out stamps and the day file's
// date as literals.
class LogCore : public LogFixture {};

TEST_F(LogCore, StampIsLocalHoursMinutesSecondsAndMillisecondsThenTheText) {
    struct Case {
        eng::clock::CivilTime at;
        std::string text;
        std::string stamped;
    };
    // Hours, minutes and seconds are padded to two digits and milliseconds to three, so 9:5:7 and
    // 42 ms give 09:05:07.042. An empty text still leaves the blank after the bracket, and blanks
    // inside or at the end of a text are kept.
    const Case cases[] = {
        {At(2025, 3, 7, 9, 5, 7, 42), "Debuger started", "[09:05:07.042] Debuger started"},
        {At(2025, 3, 7, 0, 0, 0, 0), "", "[00:00:00.000] "},
        {At(2025, 3, 7, 23, 59, 59, 999), "x", "[23:59:59.999] x"},
        {At(2025, 3, 7, 13, 0, 0, 500), "two  blanks ", "[13:00:00.500] two  blanks "},
    };
    for (const auto& c : cases) {
        clock_.SetLocal(c.at);
        EXPECT_EQ(Debuger::addLogTime(c.text), c.stamped);
    }
    // Sub-millisecond time is cut, not rounded.
    clock_.SetLocal(At(2025, 3, 7, 10, 0, 0, 1));
    // The clock now stands 1.999 ms after the second. Rounding would print .002, cutting prints
    // .001.
    clock_.Advance(std::chrono::microseconds(999));
    EXPECT_EQ(Debuger::addLogTime("t"), "[10:00:00.001] t");
}

TEST_F(LogCore, ValuesAreJoinedWithCommasAndAbsentOnesReadNull) {
    // A typed null pointer takes a different overload from the literal nullptr, and building a
    // string from it would be undefined behaviour. It therefore has its own row, and must read
    // Null as well.
    const char* nullText = nullptr;
    struct Case {
        std::string joined;
        std::string expected;
    };
    // Commas stand between values, one fewer than there are values, and an empty string still
    // counts as a value: two of them give a single comma. A uint8_t of 200 is joined as a number
    // while a char stays a character. Empty optionals and shared pointers read Null, and full ones
    // are joined as what they hold.
    const Case cases[] = {
        {Base::detail::joinLogValues("a", nullptr, 3), "a,Null,3"},
        {Base::detail::joinLogValues(), ""},
        {Base::detail::joinLogValues(std::string("x")), "x"},
        {Base::detail::joinLogValues("", ""), ","},
        {Base::detail::joinLogValues(nullText, std::string_view("view")), "Null,view"},
        {Base::detail::joinLogValues(true, false), "True,False"},
        {Base::detail::joinLogValues(-12, uint8_t{200}, 'c', int64_t{1} << 40), "-12,200,c,1099511627776"},
        {Base::detail::joinLogValues(1.5, 0.1, 2.0, 1e21), "1.5,0.1,2,1e+21"},
        {Base::detail::joinLogValues(std::optional<int>{}, std::optional<int>{5}), "Null,5"},
        {Base::detail::joinLogValues(std::shared_ptr<int>{}, std::make_shared<int>(7)), "Null,7"},
        {Base::detail::joinLogValues(WithToString{}, Streamable{}, Kind::Second), "point(1,2),streamed,7"},
        {Base::detail::joinLogValues(std::make_shared<WithToString>(), std::shared_ptr<WithToString>{}),
         "point(1,2),Null"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.joined, c.expected);
}

TEST_F(LogCore, LogQueuesTheStampedJoinedLineInWhite) {
    StartConsole();
    Debuger::Log("a", nullptr, 3);
    // A call without values is still a line: the stamp followed by an empty text.
    Debuger::Log();
    const auto queue = Queue();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].first, "[09:05:07.042] a,Null,3");
    EXPECT_EQ(queue[0].second, Debuger::colorLog);
    EXPECT_EQ(queue[1].first, "[09:05:07.042] ");
}

TEST_F(LogCore, QueueKeepsTheNewestCapPlusOneLinesOldestFirst) {
    StartConsole();
    // Numbers 0 to 599 go in and 501 lines stay, so the oldest 99 (0 to 98) are dropped and the
    // front is number 99.
    for (int i = 0; i < 600; ++i) Debuger::Log("line", i);
    auto texts = QueuedTexts();
    ASSERT_EQ(texts.size(), 501u);
    EXPECT_EQ(texts.front(), "line,99");
    EXPECT_EQ(texts.back(), "line,599");
    // Index i must hold number 99 + i, which rules out gaps and swaps between the two ends. The
    // assertion stops at the first mismatch instead of reporting hundreds.
    for (size_t i = 1; i < texts.size(); ++i) ASSERT_EQ(texts[i], "line," + std::to_string(99 + i));

    // Without a window Err keeps the queue at its cap too; a smaller cap trims one line per call.
    Debuger::Enabled(false);
    for (int i = 0; i < 10; ++i) Debuger::Err("after", i);
    texts = QueuedTexts();
    ASSERT_EQ(texts.size(), 501u);
    EXPECT_EQ(texts.back(), "after,9");
    // The queue holds 501 lines when the cap falls to 3. The next call drops one line and adds
    // one, so the size stays at 501 instead of falling at once.
    Debuger::saveLogCout.store(3);
    Debuger::Err("small");
    EXPECT_EQ(QueuedTexts().size(), 501u);
    // Starting from an empty queue, the cap of 3 takes full effect: of the numbers 0 to 5 the last
    // four stay, again the cap plus one.
    ClearLines();
    for (int i = 0; i < 6; ++i) Debuger::Err(i);
    EXPECT_EQ(QueuedTexts(), (std::vector<std::string>{"2", "3", "4", "5"}));
}

// Which effects each level has under the two switches, with the copy to the engine log on.
TEST_F(LogCore, LevelsUnderTheSwitches) {
    // able is the window switch set through Enabled, working is debugWorking. The last three
    // fields are the expected effects: a line in the queue, a copy in the engine log and a record
    // in the day file.
    struct Case {
        bool able, working;
        char level;
        bool queued, copied, filed;
    };
    // Log and Wrn need both switches and otherwise have no effect at all. Err is queued and copied
    // under every combination, and only its record in the day file depends on working.
    const Case cases[] = {
        {true, true, 'L', true, true, true},     {true, true, 'W', true, true, true},
        {true, true, 'E', true, true, true},     {true, false, 'L', false, false, false},
        {true, false, 'W', false, false, false}, {true, false, 'E', true, true, false},
        {false, true, 'L', false, false, false}, {false, true, 'W', false, false, false},
        {false, true, 'E', true, true, true},    {false, false, 'E', true, true, false},
    };
    eng::enginelog::AddHandler(&RecordEngineLog);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "able " << c.able << " working " << c.working << " " << c.level);
        StartConsole();
        if (!c.able) Debuger::Enabled(false);
        // Both flags are set after the console has started, because creating the instance
        // overwrites them: debugWorking is read from the stored settings and logToConsole is
        // turned off.
        Debuger::debugWorking.store(c.working);
        Debuger::logToConsole.store(true);
        // Emptied after the set-up and just before the call, so that the counts below cover this
        // case's single line only.
        EngineLogSeen().clear();
        ClearLines();
        // The running number makes each text unique, so a line left from an earlier case cannot
        // pass for this one.
        const std::string text = "case " + std::to_string(++n);
        // The day file keeps growing from case to case. Its content before the call is remembered
        // so that only what this call appended is compared.
        const std::string before = ReadFile(DayFile(2025, 3, 7));
        if (c.level == 'L') Debuger::Log(text);
        if (c.level == 'W') Debuger::Wrn(text);
        if (c.level == 'E') Debuger::Err(text);

        const auto queue = Queue();
        ASSERT_EQ(queue.size(), c.queued ? 1u : 0u);
        if (c.queued) {
            EXPECT_EQ(queue[0].first, "[09:05:07.042] " + text);
            EXPECT_EQ(queue[0].second, c.level == 'L' ? Debuger::colorLog
                                       : c.level == 'W' ? Debuger::colorWrn
                                                        : Debuger::colorErr);
        }
        ASSERT_EQ(EngineLogSeen().size(), c.copied ? 1u : 0u);
        if (c.copied) {
            // The copy carries the bare text without the stamp, unlike the queued line.
            EXPECT_EQ(EngineLogSeen()[0].message, text);
            EXPECT_EQ(EngineLogSeen()[0].type, c.level == 'L' ? eng::LogType::Log
                                               : c.level == 'W' ? eng::LogType::Warning
                                                                : eng::LogType::Error);
        }
        const std::string tag = c.level == 'L' ? "log" : c.level == 'W' ? "wrn" : "err";
        const std::string added = ReadFile(DayFile(2025, 3, 7)).substr(before.size());
        // A record begins with its line break and repeats the time unpadded before the stamped
        // text. For a case that files nothing the added part must be empty.
        EXPECT_EQ(added, c.filed ? "\r\n" + tag + "-9:5:7: [09:05:07.042] " + text : "");
        // The count must be back at zero after every call, including calls that the switches
        // turned into nothing.
        EXPECT_EQ(Debuger::logLock.load(), 0);
    }
}

TEST_F(LogCore, HookDropsTheEchoOfALineThatIsBeingLogged) {
    StartConsole();
    eng::enginelog::AddHandler(&Debuger::OnSystemLog);
    // This second handler proves that the copy really was written. Without it, a single queued
    // line could also mean that nothing had been echoed.
    eng::enginelog::AddHandler(&RecordEngineLog);
    Debuger::logToConsole.store(true);
    Debuger::Log("echo me");
    EXPECT_EQ(QueuedTexts(), std::vector<std::string>{"echo me"});
    ASSERT_EQ(EngineLogSeen().size(), 1u);
    EXPECT_EQ(EngineLogSeen()[0].message, "echo me");
}

// Engine messages come in by type; none is written back to the engine log, and the copy switch
// is as it was afterwards.
TEST_F(LogCore, EngineMessagesAreQueuedByTypeAndNotWrittenBack) {
    struct Case {
        eng::LogType type;
        eng::Color colour;
    };
    const Case cases[] = {
        {eng::LogType::Log, Debuger::colorLog},       {eng::LogType::Warning, Debuger::colorWrn},
        {eng::LogType::Error, Debuger::colorErr},     {eng::LogType::Assert, Debuger::colorErr},
        {eng::LogType::Exception, Debuger::colorErr},
    };
    StartConsole();
    eng::enginelog::AddHandler(&Debuger::OnSystemLog);
    eng::enginelog::AddHandler(&RecordEngineLog);
    // Run with the copy switch on and off: in neither state may an incoming message be written
    // back, and the state found must be the state left.
    for (const bool copy : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(eng::LogTypeName(c.type));
            ClearLines();
            EngineLogSeen().clear();
            Debuger::logToConsole.store(copy);
            // The text does not contain the word Exception, so the stack passed with it adds no
            // second line, even for the error types.
            eng::enginelog::Write(c.type, "engine says", "at Somewhere.Else ()");
            const auto queue = Queue();
            ASSERT_EQ(queue.size(), 1u);
            EXPECT_EQ(queue[0].first, "[09:05:07.042] engine says");
            EXPECT_EQ(queue[0].second, c.colour);
            // The one message seen is the Write above. A hook that wrote its line back would make
            // it two.
            EXPECT_EQ(EngineLogSeen().size(), 1u);
            EXPECT_EQ(Debuger::logToConsole.load(), copy);
        }
    }
}

// One thread's finished operation must not open the hook while the main thread's line is being
// echoed: every main-thread line is queued exactly once while workers log.
TEST_F(LogCore, EchoIsDroppedWhileOtherThreadsLog) {
    StartConsole();
    // The workers log without pause, and at the usual cap their lines would push the main thread's
    // lines out before they are counted.
    Debuger::saveLogCout.store(1'000'000);
    eng::enginelog::AddHandler(&Debuger::OnSystemLog);
    Debuger::logToConsole.store(true);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w)
        workers.emplace_back([&] {
            while (!stop.load()) Debuger::Err("worker");
        });
    constexpr int kLines = 2000;
    for (int i = 0; i < kLines; ++i) Debuger::Log("main", i);
    stop.store(true);
    // The queue and logLock are read only after every worker has ended, when neither can change
    // any more.
    for (auto& t : workers) t.join();
    // One counter for each line number tells the two faults apart: 0 means the line was lost, 2
    // means its echo was queued as well.
    std::vector<int> seen(kLines, 0);
    for (const auto& text : QueuedTexts())
        if (text.rfind("main,", 0) == 0) ++seen[std::stoi(text.substr(5))];
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[i], 1) << "main," << i;
    EXPECT_EQ(Debuger::logLock.load(), 0);
}

// Engine messages written on other threads reach the console on the main thread, in order; the
// copy of a worker's own line to the engine log is not queued a second time.
TEST_F(LogCore, EngineMessagesOfOtherThreadsAreQueuedOnceInOrder) {
    StartConsole();
    // Handlers are still called while output is off, and the two I/O messages below reach the
    // queue through OnSystemLog.
    eng::enginelog::SetOutputEnabled(false);
    eng::enginelog::AddHandler(&Debuger::OnSystemLog);
    Debuger::logToConsole.store(true);
    // Joined at once, so all four calls have returned before the main thread looks at the queue or
    // pumps for the first time.
    std::thread([] {
        Debuger::Log("worker line");
        eng::enginelog::Write(eng::LogType::Error, "I/O error one");
        Debuger::Wrn("worker warning");
        eng::enginelog::Write(eng::LogType::Warning, "I/O error two");
    }).join();
    // While the main thread has not drained, only the worker's own lines are there.
    EXPECT_EQ(QueuedTexts(), (std::vector<std::string>{"worker line", "worker warning"}));
    // Pumping on the main thread is what brings the two waiting engine messages into the queue.
    // The time limit turns a message that never arrives into a failure instead of a hang.
    EXPECT_TRUE(PumpUntil([] { return QueuedTexts().size() >= 4; }, std::chrono::seconds(5)));
    // The wait above ends as soon as there are four lines. Pumping a little longer gives a wrongly
    // repeated line the time to show up as a fifth.
    PumpFor(std::chrono::milliseconds(20));
    // The worker's own lines come first although they were logged alternately with the engine
    // messages: they are queued directly by the worker, while the engine messages wait for the
    // main thread.
    EXPECT_EQ(QueuedTexts(), (std::vector<std::string>{"worker line", "worker warning", "I/O error one", "I/O error two"}));
    const auto queue = Queue();
    // Entries 2 and 3 are the engine messages, so the type, and with it the colour, survives the
    // change of thread.
    EXPECT_EQ(queue[2].second, Debuger::colorErr);
    EXPECT_EQ(queue[3].second, Debuger::colorWrn);
    EXPECT_TRUE(Debuger::logToConsole.load());
    eng::enginelog::SetOutputEnabled(true);
}

// An engine message of the main thread is not taken for an echo because a worker is logging at
// that moment: every one is queued.
TEST_F(LogCore, EngineMessagesAreKeptWhileOtherThreadsLog) {
    StartConsole();
    // Raised for the same reason as in the echo test: the flood from the workers must not push out
    // the messages being counted.
    Debuger::saveLogCout.store(1'000'000);
    eng::enginelog::SetOutputEnabled(false);
    eng::enginelog::AddHandler(&Debuger::OnSystemLog);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w)
        workers.emplace_back([&] {
            while (!stop.load()) Debuger::Err("worker");
        });
    constexpr int kMessages = 2000;
    // Written by the main thread itself, so they are queued during the call and need no pumping
    // before the count. A hook that dropped messages whenever any thread was logging would lose
    // some of them.
    for (int i = 0; i < kMessages; ++i) eng::enginelog::Write(eng::LogType::Warning, "engine " + std::to_string(i));
    stop.store(true);
    for (auto& t : workers) t.join();
    int seen = 0;
    // rfind from position 0 tests for the prefix only, and the comparison adds 1 or 0 to the
    // count.
    for (const auto& text : QueuedTexts()) seen += text.rfind("engine ", 0) == 0;
    EXPECT_EQ(seen, kMessages);
    eng::enginelog::SetOutputEnabled(true);
}

TEST_F(LogCore, ErrorsNamingAnExceptionAddTheirStackAndAreCollectedWhenPopupIsOn) {
    // The stack becomes a second line only when the type is Error, Exception or Assert and the
    // message contains Exception with a capital E. The same condition, together with the popup
    // switch, decides what goes into exceptionStr.
    struct Case {
        eng::LogType type;
        std::string message;
        std::vector<std::string> queued;
        bool collected;
    };
    const Case cases[] = {
        {eng::LogType::Error, "NullReferenceException: boom", {"NullReferenceException: boom", "at Game.Run ()"}, true},
        {eng::LogType::Exception, "Exception", {"Exception", "at Game.Run ()"}, true},
        {eng::LogType::Assert, "assert Exception here", {"assert Exception here", "at Game.Run ()"}, true},
        {eng::LogType::Error, "plain failure", {"plain failure"}, false},
        {eng::LogType::Error, "lower exception", {"lower exception"}, false},
        {eng::LogType::Warning, "Exception in a warning", {"Exception in a warning"}, false},
        {eng::LogType::Log, "Exception in a message", {"Exception in a message"}, false},
    };
    StartConsole();
    eng::enginelog::AddHandler(&Debuger::OnSystemLog);
    for (const bool popup : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.message);
            // Also has to empty exceptionStr, since each round expects to find either its own text
            // alone or nothing there.
            ClearLines();
            Debuger::PopupException.store(popup);
            eng::enginelog::Write(c.type, c.message, "at Game.Run ()");
            EXPECT_EQ(QueuedTexts(), c.queued);
            const bool errorType = c.type != eng::LogType::Warning && c.type != eng::LogType::Log;
            // The stack line must have the error colour just like its message, so every queued
            // line is checked, not only the first.
            for (const auto& line : Queue()) EXPECT_EQ(line.second == Debuger::colorErr, errorType);
            if (c.collected && popup) {
                EXPECT_EQ(Debuger::exceptionStr, c.message + "\nat Game.Run ()");
            } else {
                EXPECT_FALSE(Debuger::exceptionStr.has_value());
            }
        }
    }

    ClearLines();
    // The popup switch is still on from the loop's last round, so both errors are collected. The
    // second is appended after a line break and does not replace the first.
    eng::enginelog::Write(eng::LogType::Exception, "IOException: one", "stack 1");
    eng::enginelog::Write(eng::LogType::Error, "TimeoutException: two", "stack 2");
    EXPECT_EQ(Debuger::exceptionStr, "IOException: one\nstack 1\nTimeoutException: two\nstack 2");
}

TEST_F(LogCore, NoiseFilterMatchesTheGuiReportsAndTheConsolesOwnLayoutReport) {
    const std::string layout =
        "ArgumentException: Getting control 1's position in a group with only 1 controls when doing repaint";
    // The two GUI reports count as noise wherever they stand in the message and whatever the stack
    // is. The layout exception counts only if the message has its exception name and the stack
    // names the console's own window or GUI callback.
    struct Case {
        std::string message;
        std::string stack;
        bool noise;
    };
    // The near misses mark the limits: a report short of its last character, the layout text
    // without ArgumentException, another ArgumentException, and stacks from Game.Hud or from
    // Debuger's Update are all real errors.
    const Case cases[] = {
        {"", "Base.Debuger.debugWindow (Int32 id)", false},
        {eng::gui::kClipStackReport, "", true},
        {eng::gui::kLayoutStateReport, "at Anything ()", true},
        {std::string("prefix ") + eng::gui::kLayoutStateReport + " suffix", "", true},
        {"GUI Error: ", "", false},
        {std::string(eng::gui::kClipStackReport).substr(0, std::string(eng::gui::kClipStackReport).size() - 1), "", false},
        {layout, "Base.Debuger.debugWindow (Int32 id)", true},
        {layout, std::string("at Base.Debuger.") + eng::gui::kGuiPassCallbackName + " ()", true},
        {layout, "", false},
        {layout, "at Game.Hud.OnGUI ()", false},
        {layout, "at Base.Debuger.Update ()", false},
        {"Getting control 1's position in a group with only 1 controls", "Base.Debuger.debugWindow", false},
        {"ArgumentException: something else", "Base.Debuger.debugWindow", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " | " + c.stack);
        EXPECT_EQ(Debuger::isIgnoredLayoutNoise(c.message, c.stack), c.noise);
    }

    // The same rule through the hook: noise leaves no line at all, while the identical layout
    // message from another class is queued together with its stack.
    StartConsole();
    eng::enginelog::AddHandler(&Debuger::OnSystemLog);
    eng::enginelog::Write(eng::LogType::Error, eng::gui::kClipStackReport);
    eng::enginelog::Write(eng::LogType::Error, layout, "Base.Debuger.debugWindow (Int32 id)");
    EXPECT_TRUE(Queue().empty());
    eng::enginelog::Write(eng::LogType::Error, layout, "at Game.Hud.OnGUI ()");
    EXPECT_EQ(QueuedTexts(), (std::vector<std::string>{layout, "at Game.Hud.OnGUI ()"}));
}

TEST_F(LogCore, ClearCurrentLogsEmptiesQueueListAndExceptionAndScrollsToTheEnd) {
    StartConsole();
    Debuger::Log("queued");
    // logList holds the lines on screen and is separate from the queue of waiting lines, so each
    // is filled here to show that both are emptied.
    Debuger::logList.emplace_back(Debuger::colorLog, "shown");
    Debuger::exceptionStr = "Exception\nstack";
    auto inst = Debuger::Instance();
    inst->clearCurrentLogs();
    EXPECT_TRUE(Queue().empty());
    EXPECT_TRUE(Debuger::logList.empty());
    EXPECT_FALSE(Debuger::exceptionStr.has_value());
    // FLT_MAX lies beyond any real content height, so the view's end does not have to be known
    // here.
    EXPECT_EQ(inst->scrollPos.y, FLT_MAX);
}

TEST_F(LogCore, StoredFlagsAreReadWhenTheInstanceIsCreated) {
    // Only positive numbers switch a flag on: 1, 2 and 7 do, while 0, -1 and a missing key leave
    // it off. The mixed rows show that the two flags are read independently.
    struct Case {
        std::optional<int> doDebug, popup;
        bool working, popupOn;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, false}, {-1, -1, false, false}, {0, 0, false, false},
        {1, 0, true, false},                        {0, 1, false, true},    {7, 2, true, true},
    };
    for (const auto& c : cases) {
        // Flags are read at creation, so the previous instance has to go before Enabled can make a
        // new one. The fresh data folder keeps keys stored in an earlier round out of this one.
        eng::World::Get().Clear();
        TempDir data;
        UseDataFolder(data.Path());
        if (c.doDebug) eng::settings::SetInt("Debuger_doDebug", *c.doDebug);
        if (c.popup) eng::settings::SetInt("Debuger_popupException", *c.popup);
        // Both flags start at the opposite of the expected value, so the round passes only if the
        // creation really wrote them.
        Debuger::debugWorking.store(!c.working);
        Debuger::PopupException.store(!c.popupOn);
        Debuger::Enabled(true);
        EXPECT_EQ(Debuger::IsWorking(), c.working);
        EXPECT_EQ(Debuger::PopupException.load(), c.popupOn);
        // The instance is removed and the folder switched back before data goes out of scope at
        // the end of the round.
        eng::World::Get().Clear();
        UseDataFolder(dir_.Path());
    }
}

TEST_F(LogCore, SetShouldDebugStoresOnlyOnesAndAnnouncesThePopup) {
    Debuger::Enabled(true);
    // The argument concerns the popup only: passing false still turns debugging on and stores
    // that.
    Debuger::setShouldDebug(false);
    EXPECT_TRUE(Debuger::IsWorking());
    EXPECT_TRUE(Debuger::logToConsole.load());
    EXPECT_EQ(eng::settings::GetInt("Debuger_doDebug", -1), 1);
    // With false the key is not written at all, not even as 0. The default of -1 in the reads
    // around it likewise tells a missing key from a stored 0.
    EXPECT_FALSE(eng::settings::HasKey("Debuger_popupException"));
    EXPECT_FALSE(Debuger::PopupException.load());
    EXPECT_TRUE(Queue().empty());

    Debuger::logToConsole.store(false);
    Debuger::setShouldDebug(true);
    EXPECT_TRUE(Debuger::PopupException.load());
    EXPECT_EQ(eng::settings::GetInt("Debuger_popupException", -1), 1);
    const auto queue = Queue();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].first, "[09:05:07.042] Exception popup enabled");
    EXPECT_EQ(queue[0].second, Debuger::colorWrn);
    // Written to storage at once: a fresh read of the file sees both keys.
    eng::settings::Reload();
    EXPECT_EQ(eng::settings::GetInt("Debuger_doDebug", -1), 1);
    EXPECT_EQ(eng::settings::GetInt("Debuger_popupException", -1), 1);
}

TEST_F(LogCore, InstanceIsCreatedOnceWithItsLayoutAndNotWhileTheGameIsNotRunning) {
    Debuger::SetWorking();  // disabled: no instance, nothing stored
    EXPECT_FALSE(Debuger::instanceAlive());
    EXPECT_FALSE(eng::settings::HasKey("Debuger_doDebug"));

    eng::app::SetPlaying(false);
    Debuger::Enabled(true);
    EXPECT_FALSE(Debuger::instanceAlive());
    // Even without an instance the call has an effect: lines are copied to the engine log, as
    // there is no window to show them. Once an instance exists the copy is off again, which is
    // checked below.
    EXPECT_TRUE(Debuger::logToConsole.load());
    eng::app::SetPlaying(true);

    Debuger::Enabled(true);
    // The repeated call must find the existing instance. A second one would raise the world's
    // count to 2.
    Debuger::Enabled(true);
    ASSERT_TRUE(Debuger::instanceAlive());
    EXPECT_FALSE(Debuger::logToConsole.load());
    auto inst = Debuger::Instance();
    EXPECT_EQ(eng::World::Get().Find("[DebugerInstance]").get(), inst->GetEntity());
    EXPECT_EQ(eng::World::Get().Count(), 1u);
    EXPECT_EQ(inst->screenRect, (eng::Rect{0, 0, 10000, 28}));
    EXPECT_EQ(inst->windRect.x, 10.0f);
    EXPECT_EQ(inst->windRect.y, 60.0f);
    EXPECT_EQ(inst->triggerArr.size(), 23u);
    // The instance has to outlive a scene change, or the console would disappear with the scene it
    // was created in.
    eng::World::Get().LoadScene();
    EXPECT_TRUE(Debuger::instanceAlive());
}

TEST_F(LogCore, DisablingDestroysTheInstanceAndEnablingMakesANewOneKeepingTheLines) {
    StartConsole();
    auto first = Debuger::Instance();
    // Marks the first instance, so that the default text found later proves the second one was
    // built anew and took over no state.
    first->connectStatus = "changed";
    Debuger::Log("kept in the queue");
    Debuger::logList.emplace_back(Debuger::colorLog, "kept on screen");

    Debuger::Enabled(false);
    EXPECT_FALSE(Debuger::Enabled());
    EXPECT_FALSE(Debuger::instanceAlive());
    // While disabled, Log leaves nothing behind but Err still queues its line, so the queue read
    // later holds "recorded" and not this one.
    Debuger::Log("not recorded");
    Debuger::Err("recorded");

    Debuger::Enabled(true);
    auto second = Debuger::Instance();
    ASSERT_TRUE(eng::IsAlive(second));
    EXPECT_NE(second, first);
    EXPECT_EQ(second->connectStatus, "Not Connected");
    // The queue and logList belong to the class and not to an instance, so lines from before the
    // switch and errors from the time in between are still there.
    EXPECT_EQ(QueuedTexts(), (std::vector<std::string>{"kept in the queue", "recorded"}));
    ASSERT_EQ(Debuger::logList.size(), 1u);
    EXPECT_EQ(Debuger::logList[0].msg, "kept on screen");

    // The engine destroying the instance clears the switch as well.
    eng::World::Get().Destroy(second->GetEntity());
    EXPECT_FALSE(Debuger::Enabled());
}

}  // namespace
