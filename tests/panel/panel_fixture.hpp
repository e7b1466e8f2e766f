#pragma once
// A console on the headless GUI with its endpoints pointed at loopback simulators.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Assets/script/Net/GameClient.h"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/network.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/headless.hpp"
#include "Engine/host/services.hpp"

namespace paneltest {

using Base::Debuger;
using namespace std::chrono_literals;

// The engine's services on a machine whose network is always up (the cases that wait for the
// network give their own).
class OnlineServices : public eng::host::EngineServices {
public:
    eng::network::Reachability GetReachability() override { return eng::network::Reachability::LocalNetwork; }
};

class ConsoleFixture : public ::testing::Test {
protected:
    // Every case gets a console of its own (its selection, request counter, folded list and
    // lines are instance or class-wide state that would otherwise pass from case to case).
    void SetUp() override {
        eng::World::Get().Clear();
        clearLines();
        // The whole configuration, once: built-in endpoints and ping programs, no unlock stroke.
        Debuger::Config config;
        config.host = std::make_shared<OnlineServices>();
        Debuger::Configure(std::move(config));
        loop.Install();
        loop.SetBackend(&backend);
        Debuger::Enabled(true);
        Debuger::SetWorking();
        inst = Debuger::Instance();
        ASSERT_TRUE(eng::IsAlive(inst));
        // Opening the endpoint list probes each endpoint's host: the built-in ones are names that
        // would ask the resolver, and a ping program could still be starting when the process
        // exits. Cases that look at the column give their own probe.
        inst->endpointProbe = [](std::string, int32_t, eng::CancellationToken) {
            return eng::FromResult(Debuger::PingResult{false, -1, "Ping: not probed in this test", -1});
        };
    }
    void TearDown() override {
        Base::Net::GameClient::Singleton.Close();
        inst->stopAutoPing("Ping: stopped");
        Debuger::Enabled(false);
        eng::World::Get().Clear();
        clearLines();
    }
    static void clearLines() {
        {
            std::lock_guard lock(Debuger::toLogQueueLock);
            Debuger::toLogQueue.clear();
        }
        Debuger::logList.clear();
        Debuger::exceptionStr.reset();
    }
    // A case's own part of the record (its endpoints, its ping programs), on top of SetUp's.
    static void configure(const std::function<void(Debuger::Config&)>& edit) {
        Debuger::Config config = Debuger::CurrentConfig();
        edit(config);
        Debuger::Configure(std::move(config));
    }
    static void pointAt(const std::string& name, int port) {
        configure([&](Debuger::Config& config) {
            for (auto& o : config.connectOptions)
                if (o.name == name) {
                    o.ip = "127.0.0.1";
                    o.port = port;
                }
        });
    }
    void frame() { loop.RunFrame(); }
    bool frames(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
        return loop.RunUntil(pred, timeout);
    }
    void press(const std::string& caption, int occurrence = 0) {
        backend.PressNextPass(caption, occurrence);
        frame();
        ASSERT_TRUE(backend.UnmatchedPresses().empty()) << caption;
    }
    const eng::gui::Record* button(const std::string& caption) const {
        auto found = backend.Find(eng::gui::Widget::Button, caption);
        return found.empty() ? nullptr : found[0];
    }
    // The lines now on screen (the window's list), oldest first.
    static std::vector<std::string> shownLines() {
        std::vector<std::string> out;
        for (auto& l : Debuger::logList) out.push_back(l.msg.substr(l.msg.find("] ") + 2));
        return out;
    }
    static bool hasLine(const std::string& text) {
        for (auto& l : shownLines())
            if (l == text) return true;
        return false;
    }

    eng::FrameLoop loop;
    eng::gui::HeadlessBackend backend;
    std::shared_ptr<Debuger> inst;
};

}  // namespace paneltest
