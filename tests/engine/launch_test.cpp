// Start-up: the bootstrap's sequence and its hook registration.
#include <gtest/gtest.h>

#include "Assets/script/Debuger.h"
#include "Assets/script/Launch.h"
#include "Engine/core/log.hpp"
#include "Engine/core/settings.hpp"
#include "Engine/core/world.hpp"

namespace {

// Counts the queued lines that end with the text. Matching only the end lets a caller leave out
// whatever stands before the message, such as a time stamp.
int countLines(const std::string& text) {
    std::lock_guard lock(Base::Debuger::toLogQueueLock);
    int n = 0;
    // The size test comes first because the subtraction is unsigned and would wrap around for a
    // line shorter than the text.
    for (auto& [line, colour] : Base::Debuger::toLogQueue)
        if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) ++n;
    return n;
}

// The live objects named "[DebugerInstance]".
std::size_t instances() { return eng::World::Get().Count("[DebugerInstance]"); }

}  // namespace

TEST(Launch, RunningTheStartTwiceRegistersOnceAndKeepsOneConsole) {
    auto& world = eng::World::Get();
    world.Clear();
    {
        std::lock_guard lock(Base::Debuger::toLogQueueLock);
        Base::Debuger::toLogQueue.clear();
    }
    auto first = world.CreateEntity("Launch");
    first->AddComponent<Launch>();
    world.RunStartsAndUpdates();
    auto second = world.CreateEntity("Launch2");
    second->AddComponent<Launch>();
    // The second Launch starts when the first has already set everything up. Both starts log their
    // line, hence 2 below, while handler and console instance stay at 1.
    world.RunStartsAndUpdates();

    EXPECT_EQ(eng::enginelog::HandlerCount(&Base::Debuger::OnSystemLog), 1);
    EXPECT_EQ(instances(), 1u);
    EXPECT_TRUE(Base::Debuger::Enabled());
    EXPECT_TRUE(Base::Debuger::IsWorking());
    // The default of -1 tells a stored 1 from a setting that was never written.
    EXPECT_EQ(eng::settings::GetInt("Debuger_doDebug", -1), 1);
    EXPECT_EQ(countLines("] Debuger started"), 2);

    // Destroying one Launch removes the one registration, though the other made it.
    world.Destroy(first);
    EXPECT_EQ(eng::enginelog::HandlerCount(&Base::Debuger::OnSystemLog), 0);
    eng::enginelog::Write(eng::LogType::Warning, "engine message after the hook is gone");
    // Write returns normally with no handler left; the message just never reaches the console's
    // queue.
    EXPECT_EQ(countLines("engine message after the hook is gone"), 0);
    Base::Debuger::Log("own line still works");
    EXPECT_EQ(countLines("own line still works"), 1);
    world.Clear();
}
