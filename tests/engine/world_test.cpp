// Objects and components: life-cycle order, liveness, scene loads, failures in a step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/core/log.hpp"
#include "Engine/core/world.hpp"

namespace {

// The callbacks of every Recorder in the order they ran, so one comparison checks both which ran
// and when.
std::vector<std::string> gEvents;

// Writes "name.Step" to gEvents for each life-cycle callback; the name tells several recorders on
// one object apart.
struct Recorder : eng::Behaviour {
    explicit Recorder(std::string n) : name(std::move(n)) {}
    std::string name;
    void Start() override { gEvents.push_back(name + ".Start"); }
    void Update() override { gEvents.push_back(name + ".Update"); }
    void OnGUI() override { gEvents.push_back(name + ".OnGUI"); }
    void OnDestroy() override { gEvents.push_back(name + ".OnDestroy"); }
};

struct Thrower : eng::Behaviour {
    void Update() override { throw std::runtime_error("step failed"); }
};

std::vector<std::string> gEngineLog;
// Keeps type and message and leaves out the stack.
void captureLog(const std::string& msg, const std::string&, eng::LogType type) {
    gEngineLog.push_back(std::string(eng::LogTypeName(type)) + ":" + msg);
}

class WorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The world is cleared before the lists, because destroying leftover recorders would add
        // OnDestroy events to them.
        eng::World::Get().Clear();
        gEvents.clear();
        gEngineLog.clear();
    }
    void TearDown() override { eng::World::Get().Clear(); }
};

}  // namespace

TEST_F(WorldTest, LifeCycleOrder) {
    auto& world = eng::World::Get();
    auto e = world.CreateEntity("thing");
    auto a = e->AddComponent<Recorder>("a");
    auto b = e->AddComponent<Recorder>("b");
    world.RunStartsAndUpdates();
    world.RunGui();
    world.Destroy(e);
    // Each step runs over all components before the next step begins, in the order they were
    // added: "b.Start" comes before "a.Update".
    EXPECT_EQ(gEvents, (std::vector<std::string>{"a.Start", "b.Start", "a.Update", "b.Update", "a.OnGUI", "b.OnGUI",
                                                 "a.OnDestroy", "b.OnDestroy"}));
    EXPECT_FALSE(eng::IsAlive(a)) << "a destroyed component counts as absent";
    EXPECT_TRUE(a != nullptr) << "though the reference still points to it";
    world.Destroy(e);  // twice: nothing more
    // Two components with four events each make 8; a second OnDestroy would raise the count.
    EXPECT_EQ(gEvents.size(), 8u);
    EXPECT_EQ(world.Count(), 0u);
}

TEST_F(WorldTest, SceneLoadKeepsOnlyPersistentObjects) {
    auto& world = eng::World::Get();
    auto kept = world.CreateEntity("kept");
    auto keptC = kept->AddComponent<Recorder>("k");
    // Marks the whole object, so its component survives the load with it.
    world.KeepAcrossLoads(kept);
    auto gone = world.CreateEntity("gone");
    auto goneC = gone->AddComponent<Recorder>("g");
    world.LoadScene();
    EXPECT_TRUE(eng::IsAlive(keptC));
    EXPECT_FALSE(eng::IsAlive(goneC));
    EXPECT_EQ(world.Find("kept"), kept);
    // An unloaded object is gone from lookup by name as well, not just marked as dead.
    EXPECT_EQ(world.Find("gone"), nullptr);
}

TEST_F(WorldTest, AFailingStepIsLoggedAsAnExceptionAndTheLoopGoesOn) {
    eng::enginelog::AddHandler(&captureLog);
    auto& world = eng::World::Get();
    auto e = world.CreateEntity("x");
    e->AddComponent<Thrower>();
    // Added after the Thrower, so its Update is due after the failure in the same pass. Finding
    // "after.Update" below shows that one failing component does not end the pass for the others.
    e->AddComponent<Recorder>("after");
    world.RunStartsAndUpdates();
    // Removed before the ASSERT, which leaves the test on failure and would otherwise keep the
    // handler registered for later tests.
    eng::enginelog::RemoveHandler(&captureLog);
    ASSERT_EQ(gEngineLog.size(), 1u);
    EXPECT_EQ(gEngineLog[0], "Exception:std::runtime_error Exception: step failed");
    EXPECT_NE(std::find(gEvents.begin(), gEvents.end(), "after.Update"), gEvents.end());
}

TEST_F(WorldTest, ComponentDestroyedBeforeItsFirstFrameNeverStarts) {
    auto& world = eng::World::Get();
    auto e = world.CreateEntity("early");
    e->AddComponent<Recorder>("e");
    world.Destroy(e);
    world.RunStartsAndUpdates();
    // OnDestroy runs even though Start never did, so a component's OnDestroy must not rely on
    // anything its Start sets up.
    EXPECT_EQ(gEvents, (std::vector<std::string>{"e.OnDestroy"}));
}
