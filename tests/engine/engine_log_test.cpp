// The engine log's event: raised on the main thread, synchronously for its own messages and at
// its next drain for those of other threads; escaped failures as exception reports.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "Engine/core/log.hpp"
#include "Engine/runtime/cancellation.hpp"
#include "Engine/runtime/executor.hpp"
#include "tests/support/test_support.hpp"

namespace {
std::vector<std::string> gSeen;
void capture(const std::string& msg, const std::string& stack, eng::LogType type) {
    gSeen.push_back(std::string(eng::LogTypeName(type)) + "|" + msg + "|" + stack);
}
}  // namespace

TEST(EngineLog, EventOnTheMainThreadAndRemoveDropsOneRegistration) {
    gSeen.clear();
    eng::enginelog::AddHandler(&capture);
    eng::enginelog::AddHandler(&capture);
    eng::enginelog::Write(eng::LogType::Warning, "w", "stack");
    EXPECT_EQ(gSeen.size(), 2u);
    eng::enginelog::RemoveHandler(&capture);
    EXPECT_EQ(eng::enginelog::HandlerCount(&capture), 1);
    eng::enginelog::Write(eng::LogType::Log, "m");
    eng::enginelog::RemoveHandler(&capture);
    EXPECT_EQ(eng::enginelog::HandlerCount(&capture), 0);
    EXPECT_EQ(gSeen, (std::vector<std::string>{"Warning|w|stack", "Warning|w|stack", "Log|m|"}));
}

// Messages of other threads are raised on the main thread when it drains its queue, in the order
// they were written, with their types and stacks; copies of the program's own lines (WriteEcho)
// are raised only when written on the main thread.
TEST(EngineLog, MessagesOfOtherThreadsAreRaisedOnTheMainThreadInOrder) {
    gSeen.clear();
    eng::enginelog::SetOutputEnabled(false);
    eng::enginelog::AddHandler(&capture);
    std::thread([] {
        eng::enginelog::Write(eng::LogType::Error, "from worker 1", "at Worker ()");
        eng::enginelog::WriteEcho(eng::LogType::Log, "a copy of a worker's own line");
    }).join();
    std::thread([] { eng::enginelog::Write(eng::LogType::Warning, "from worker 2"); }).join();
    EXPECT_TRUE(gSeen.empty()) << "raised on the main thread only";
    eng::enginelog::WriteEcho(eng::LogType::Log, "a copy of a main-thread line");
    EXPECT_TRUE(gc::test::PumpUntil([] { return gSeen.size() >= 3; }, std::chrono::seconds(5)));
    gc::test::PumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(gSeen, (std::vector<std::string>{"Log|a copy of a main-thread line|", "Error|from worker 1|at Worker ()",
                                               "Warning|from worker 2|"}));

    // Written while the main thread does not drain: at most 1000 wait, the rest are counted.
    gSeen.clear();
    std::thread([] {
        for (int i = 0; i < 1500; ++i) eng::enginelog::Write(eng::LogType::Error, "flood " + std::to_string(i));
    }).join();
    eng::MainQueue().Drain();
    ASSERT_EQ(gSeen.size(), 1001u);
    EXPECT_EQ(gSeen[0], "Error|flood 0|");
    EXPECT_EQ(gSeen[999], "Error|flood 999|");
    EXPECT_EQ(gSeen[1000].rfind("Warning|500 engine messages of other threads were not shown", 0), 0u) << gSeen[1000];
    eng::enginelog::RemoveHandler(&capture);
    eng::enginelog::SetOutputEnabled(true);
}

// An escaped failure is written as the exception type with the type's name, "Exception:" and the
// message, so that the console's rule for exception reports picks it up.
TEST(EngineLog, EscapedFailuresAreWrittenAsExceptions) {
    struct Case {
        std::exception_ptr error;
        const char* where;
        std::string seen;
    } cases[] = {
        {std::make_exception_ptr(std::runtime_error("boom")), "worker job",
         "Exception|std::runtime_error Exception: boom|worker job"},
        {std::make_exception_ptr(std::out_of_range("index 7")), "", "Exception|std::out_of_range Exception: index 7|"},
        {std::make_exception_ptr(42), "I/O thread", "Exception|unknown Exception: unknown failure|I/O thread"},
        {std::make_exception_ptr(eng::OperationCanceledException()), "",
         "Exception|eng::OperationCanceledException: " + eng::ExceptionMessage(std::make_exception_ptr(
                                                              eng::OperationCanceledException())) + "|"},
    };
    eng::enginelog::SetOutputEnabled(false);
    eng::enginelog::AddHandler(&capture);
    for (const auto& c : cases) {
        gSeen.clear();
        eng::enginelog::WriteException(c.error, c.where);
        ASSERT_EQ(gSeen.size(), 1u);
        EXPECT_EQ(gSeen[0], c.seen);
    }
    eng::enginelog::RemoveHandler(&capture);
    eng::enginelog::SetOutputEnabled(true);
}
