// A game's own services in place of the engine's: the console, its log and the link ask the
// services of the record they were configured with for settings, log output, the data folder,
// reachability and the ICMP echo, and leave the engine's own alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Assets/script/Launch.h"
#include "Assets/script/Net/NetUtils.h"
#include "Engine/core/settings.hpp"
#include "Engine/core/world.hpp"
#include "Engine/host/services.hpp"
#include "Engine/runtime/async.hpp"
#include "tests/support/test_support.hpp"

namespace {

using Base::Debuger;
using namespace std::chrono_literals;

// An echo that needs no network. IsDone is what moves it on: until it has been polled twice, Time
// and TimeUs both give -1, and from then on the figures stay the same however often it is polled.
class FakeEcho : public eng::host::PingEcho {
public:
    explicit FakeEcho(int ms) : ms_(ms) {}
    bool IsDone() override { return ++polls_ >= 2; }  // answers on its second poll
    int Time() const override { return polls_ >= 2 ? ms_ : -1; }
    // The extra 250 keeps this from being a plain multiple of Time: 7 ms gives 7250, so a caller
    // that only scaled the milliseconds would show 7000.
    int64_t TimeUs() const override { return polls_ >= 2 ? ms_ * 1000 + 250 : -1; }

private:
    int ms_;
    int polls_ = 0;
};

// Everything in memory, and every call seen.
class GameServices : public eng::host::Services {
public:
    explicit GameServices(std::string dataPath) : dataPath_(std::move(dataPath)) {}
    int GetInt(const std::string& key, int defaultValue) override {
        // Looked up with find, since operator[] would store a 0 for a missing key and a mere read
        // would then look like a write.
        auto it = settings.find(key);
        return it == settings.end() ? defaultValue : it->second;
    }
    void SetInt(const std::string& key, int value) override { settings[key] = value; }
    bool SaveSettings() override {
        ++saves;
        return true;
    }
    // Copied into an owned string, because the view may not outlive the call. The log type is
    // dropped.
    void WriteLog(eng::LogType, std::string_view message) override { written.emplace_back(message); }
    void WriteLogCopy(eng::LogType, std::string_view message) override { copies.emplace_back(message); }
    void AddLogHandler(eng::LogHandler handler) override { handlers.push_back(handler); }
    // Takes away one registration, the latest that matches, so a handler added twice stays once. A
    // handler that was never added changes nothing.
    void RemoveLogHandler(eng::LogHandler handler) override {
        for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
            if (*it == handler) {
                // A reverse iterator's base() is one place past its element, hence the step on
                // first: for the last of three handlers, base() is the end and next(it).base() is
                // index 2. The erase invalidates the iterators, so the loop must end here.
                handlers.erase(std::next(it).base());
                return;
            }
    }
    std::string PersistentDataPath() override { return dataPath_; }
    std::string BundleIdentifier() override { return "test.game"; }
    bool IsPlaying() override { return true; }
    bool IsEditor() override { return false; }
    eng::network::Reachability GetReachability() override { return reachability; }
    std::unique_ptr<eng::host::PingEcho> StartPing(const std::string& address) override {
        pinged.push_back(address);
        return std::make_unique<FakeEcho>(7);
    }
    // The game's log raising its event, as its engine would on the main thread.
    void RaiseLog(const std::string& message) {
        // Walks the live list, so a handler must not add or remove handlers while it is being
        // called.
        for (auto handler : handlers) handler(message, "", eng::LogType::Warning);
    }

    std::map<std::string, int> settings;
    int saves = 0;
    std::vector<std::string> written, copies, pinged;
    std::vector<eng::LogHandler> handlers;
    // Read afresh by each GetReachability call, so a test can change it while a wait is running.
    eng::network::Reachability reachability = eng::network::Reachability::LocalNetwork;

private:
    std::string dataPath_;
};

// Compares only the end of each line, so text placed before the message does not matter. The
// length is checked first because the subtraction is unsigned: for a shorter line it would wrap
// and compare would throw.
bool queued(const std::string& text) {
    std::lock_guard lock(Debuger::toLogQueueLock);
    for (const auto& [line, colour] : Debuger::toLogQueue)
        if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
    return false;
}

// Joins the files in whatever order the directory gives them, so the result suits a substring
// search only. The folder must exist, or the iterator throws.
std::string readAll(const std::filesystem::path& folder) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

class HostServices : public ::testing::Test {
protected:
    void SetUp() override {
        eng::World::Get().Clear();
        Debuger::Config config;
        // Shared with the fixture, which can then look at what the console recorded in it.
        config.host = services;
        Debuger::Configure(std::move(config));
    }
    void TearDown() override {
        Debuger::Enabled(false);
        eng::World::Get().Clear();
    }
    // Must stay declared before services, whose initialiser reads its path; members are
    // initialised in order of declaration.
    gc::test::TempDir dir;
    std::shared_ptr<GameServices> services = std::make_shared<GameServices>(dir.Str());
};

TEST_F(HostServices, TheConsoleAndItsLogUseTheGamesSettingsLogAndDataFolder) {
    // Taken before the console starts and compared afterwards, so the check holds whether or not
    // the engine already has a value for the key.
    const int engineDoDebug = eng::settings::GetInt("Debuger_doDebug", -7);
    eng::World::Get().CreateEntity("Launch")->AddComponent<Launch>();
    eng::World::Get().RunStartsAndUpdates();  // Launch's start: the console, its hook, debug logging on
    ASSERT_TRUE(eng::IsAlive(Debuger::Instance()));

    EXPECT_EQ(services->settings["Debuger_doDebug"], 1) << "the switch is stored in the game's settings";
    EXPECT_EQ(eng::settings::GetInt("Debuger_doDebug", -7), engineDoDebug) << "and not in the engine's";
    ASSERT_EQ(services->handlers.size(), 1u) << "the console hears the game's log";

    Debuger::Log("from the console");
    EXPECT_NE(std::find(services->copies.begin(), services->copies.end(), "from the console"), services->copies.end())
        << "its lines are copied to the game's log output";
    services->RaiseLog("from the game");
    EXPECT_TRUE(queued("from the game")) << "the game's own messages reach the console";

    const auto logs = dir.Path() / "logs";
    // Existence is tested first because is_empty throws on a missing path.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return std::filesystem::exists(logs) && !std::filesystem::is_empty(logs); }, 5s))
        << "the day's file goes below the game's data folder";
    EXPECT_NE(readAll(logs).find("from the console"), std::string::npos);

    eng::World::Get().Clear();  // Launch's destruction takes the hook away again
    EXPECT_TRUE(services->handlers.empty());
}

TEST_F(HostServices, ThePingAndTheLinkAskTheGame) {
    auto debuger = std::make_shared<Debuger>();
    auto ping = debuger->sendOrvelPing("127.0.0.1", 2500, {});
    ASSERT_TRUE(eng::PumpUntilDone(ping, 5s));
    EXPECT_EQ(services->pinged, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(ping.Result().status, "Ping: orvel ok");
    EXPECT_EQ(ping.Result().roundtripTime, 7);
    // Comes from the echo's own TimeUs, not from the 7 ms times 1000.
    EXPECT_EQ(ping.Result().roundtripUs, 7250);

    // The link waits while the game says it is offline, and goes on once it says otherwise.
    services->reachability = eng::network::Reachability::Offline;
    auto wait = Base::Net::NetUtils::WaitNetReachabe({});
    // Still pending after 300 ms of pumping. The same wait, not a new one, must then finish once
    // the reachability changes.
    EXPECT_FALSE(gc::test::PumpUntil([&] { return wait.IsCompleted(); }, 300ms));
    services->reachability = eng::network::Reachability::CarrierData;
    EXPECT_TRUE(gc::test::PumpUntil([&] { return wait.IsCompleted(); }, 2s));
}

TEST(HostConfig, ASecondRecordLeavesNothingOfTheFirst) {
    Debuger::Config first;
    // Each field is given something to leave behind, so that a leftover would show in the checks
    // after the second Configure.
    first.connectOptions = {Debuger::ConnectOption("ONE", "127.0.0.1", 1, 2)};
    first.pingCommands = {Debuger::PingCommand("/bin/false", "")};
    first.unlockGestureRequired = true;
    first.unlockSequence = {"1", "3"};
    // The fake only stores this path, so no such folder is needed.
    first.host = std::make_shared<GameServices>("/nonexistent");
    // Passed without a move, since first.host is read again just below.
    Debuger::Configure(first);
    EXPECT_EQ(&eng::host::Get(), first.host.get());

    Debuger::Configure({});
    const Debuger::Config defaults;
    EXPECT_EQ(Debuger::connectOptions().size(), defaults.connectOptions.size());
    EXPECT_EQ(Debuger::connectOptions()[0].name, "SEA");
    // The first record's table had a single command, so more than one shows that it was replaced.
    EXPECT_GT(Debuger::GetPingCommandTable().size(), 1u) << "the built-in programs again";
    EXPECT_TRUE(Debuger::logToGUI.load()) << "no unlock stroke needed";
    EXPECT_TRUE(Debuger::unlockSequence.empty());
    // The pointer form of dynamic_cast gives null for another type, so a leftover GameServices
    // fails the check instead of throwing.
    EXPECT_NE(dynamic_cast<eng::host::EngineServices*>(&eng::host::Get()), nullptr) << "the engine's own services";
}

}  // namespace
