// A headless bot on the gateway link: connects, sends N messages and hears each one back, forces
// one heartbeat and prints its round trip, then leaves. It uses the log API (DebugerLog.h), the
// client (GameClient.h), the link's events (LinkEvents.h) and the main-thread context
// (SwitchToMainThread.h, executor.hpp, async.hpp) only, and runs the engine's
// main-thread queue itself, as a game's frame loop would.
//
//   bot --gateway HOST:PORT [--messages N] [--timeout SECONDS] [--data-dir DIR]
//
// Exit status: 0 when every message came back equal and in order and the heartbeat was
// answered; 1 on a failure or a time-out (said on stderr); 2 on a bad command line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "Assets/script/DebugerLog.h"
#include "Assets/script/Net/GameClient.h"
#include "Assets/script/Net/LinkEvents.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/app_info.hpp"
#include "Engine/runtime/async.hpp"
#include "Engine/runtime/executor.hpp"

namespace {

using Base::DebugerLog;
using Base::Net::GameClient;
using Base::Net::HeartbeatOutcome;

// The round trip of the first answered heartbeat, from the link's events (any thread).
class HeartbeatWatch final : public Base::Net::LinkEvents {
public:
    void OnState(Base::Net::LinkState, int32_t, std::string) override {}
    void OnDrop(std::string, Base::Net::LinkState) override {}
    void OnHeartbeatStamps(bool, std::optional<TcpInfoSample>, std::optional<double>) override {}
    void OnHeartbeat(HeartbeatOutcome outcome, int32_t, double ms) override {
        if (outcome != HeartbeatOutcome::Answered && outcome != HeartbeatOutcome::Late) return;
        double none = -1;
        roundTripMs.compare_exchange_strong(none, ms);
    }
    std::atomic<double> roundTripMs{-1};  // -1 until answered
};

int fail(const std::string& why) {
    std::fprintf(stderr, "bot: %s\n", why.c_str());
    GameClient::Singleton.Close();
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string gateway;
    int messages = 3;
    int timeoutSeconds = 10;
    std::string dataDir;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--gateway") gateway = argv[i + 1];
        else if (option == "--messages") messages = std::atoi(argv[i + 1]);
        else if (option == "--timeout") timeoutSeconds = std::atoi(argv[i + 1]);
        else if (option == "--data-dir") dataDir = argv[i + 1];
    }
    const auto colon = gateway.rfind(':');
    if (argc % 2 == 0 || colon == std::string::npos || messages < 1 || timeoutSeconds < 1) {
        std::fprintf(stderr, "usage: bot --gateway HOST:PORT [--messages N>0] [--timeout SECONDS] [--data-dir DIR]\n");
        return 2;
    }
    std::string host = gateway.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const int port = std::atoi(gateway.c_str() + colon + 1);

    // Start-up, on the thread that will drain the queue: it becomes the main thread. The log's
    // lines are printed as they are queued; debug logging (Log and Wrn, and the day file in the
    // data folder) is switched on.
    eng::InstallMainThread();
    TaskExt::Init();
    if (!dataDir.empty()) eng::app::SetPersistentDataPath(dataDir);
    DebugerLog::lineListener = [](const std::string& line, const eng::Color&) { std::printf("%s\n", line.c_str()); };
    DebugerLog::Enabled(true);
    DebugerLog::SetWorking();
    HeartbeatWatch heartbeats;
    Base::Net::LinkEvents::Subscribe(&heartbeats);

    // Bodies come back on the main thread, in arrival order, while the queue is drained.
    std::vector<std::string> heard;
    GameClient& client = GameClient::Singleton;
    client.SetMessageListener([&heard](std::span<const uint8_t> body) { heard.emplace_back(body.begin(), body.end()); });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    eng::Task<bool> connect = client.Connect(host, port, 1);
    if (!eng::PumpUntilDone(connect, left())) return fail("no connection to " + gateway + " in time");
    if (!connect.Result()) return fail("could not connect to " + gateway);
    DebugerLog::Log("bot connected to " + gateway);

    std::vector<std::string> sent;
    for (int i = 1; i <= messages; ++i) {
        sent.push_back("bot message " + std::to_string(i));
        const std::string& body = sent.back();
        client.Output(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    }
    if (!eng::PumpMainUntil([&] { return heard.size() >= sent.size(); }, left()))
        return fail("heard " + std::to_string(heard.size()) + " of " + std::to_string(messages) + " messages in time");
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (heard[i] != sent[i]) return fail("message " + std::to_string(i + 1) + " came back as '" + heard[i] + "'");
    }
    DebugerLog::Log("bot heard its " + std::to_string(messages) + " messages back, in order");

    // The round trip is reported as soon as the echo arrives; the task itself ends later.
    eng::Task<void> check = client.CheckNetAsync();
    if (!eng::PumpMainUntil([&] { return heartbeats.roundTripMs.load() >= 0; }, left()))
        return fail("no heartbeat answered in time");
    std::printf("heartbeat round trip: %.3f ms\n", heartbeats.roundTripMs.load());

    // Shutdown: close the link and let the main-thread work it leaves run before leaving.
    client.Close();
    eng::PumpMainUntil([] { return false; }, std::chrono::milliseconds(100));
    Base::Net::LinkEvents::Subscribe(nullptr);
    return 0;
}
