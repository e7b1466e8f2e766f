// The engine log's event: raised synchronously on the main thread only.
#include <gtest/gtest.h>

#include <thread>

#include "Engine/core/log.hpp"

namespace {
std::vector<std::string> gSeen;
void capture(const std::string& msg, const std::string& stack, eng::LogType type) {
    gSeen.push_back(std::string(eng::LogTypeName(type)) + "|" + msg + "|" + stack);
}
}  // namespace

TEST(EngineLog, EventOnMainThreadOnlyAndRemoveDropsOneRegistration) {
    gSeen.clear();
    eng::enginelog::AddHandler(&capture);
    eng::enginelog::AddHandler(&capture);
    eng::enginelog::Write(eng::LogType::Warning, "w", "stack");
    EXPECT_EQ(gSeen.size(), 2u);
    std::thread([] { eng::enginelog::Write(eng::LogType::Error, "from worker"); }).join();
    EXPECT_EQ(gSeen.size(), 2u) << "messages from other threads reach only the output";
    eng::enginelog::RemoveHandler(&capture);
    EXPECT_EQ(eng::enginelog::HandlerCount(&capture), 1);
    eng::enginelog::Write(eng::LogType::Log, "m");
    eng::enginelog::RemoveHandler(&capture);
    EXPECT_EQ(eng::enginelog::HandlerCount(&capture), 0);
    EXPECT_EQ(gSeen, (std::vector<std::string>{"Warning|w|stack", "Warning|w|stack", "Log|m|"}));
}
