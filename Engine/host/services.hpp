#pragma once
// What the console, its log and the gateway link ask of the program that hosts them: stored
// settings, log output and the log-message event, application facts (the data folder, whether the
// game runs), network reachability and an ICMP echo. A game implements Services over its own
// engine, or derives from EngineServices and replaces what it has its own of; the standalone
// programs use EngineServices as it is (eng::settings, eng::enginelog, eng::app, eng::network,
// eng::IcmpEcho). The per-frame step, the GUI pass, the screen size and the input come in through
// eng::host::Step and Gui (Engine/gui/imgui_host.hpp); the main-thread context through
// eng::InstallMainThread and eng::MainQueue (Engine/runtime/executor.hpp).
//
//   auto services = std::make_shared<MyServices>();   // : public eng::host::EngineServices
//   eng::host::Use(services);                         // once, first thing, on the main thread
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Engine/core/log.hpp"
#include "Engine/core/network.hpp"

namespace eng::host {

// One ICMP echo in flight, created on the main thread and polled there (the engine's IcmpEcho is
// one). It has no thread or timer of its own: IsDone reads what arrived.
class PingEcho {
public:
    virtual ~PingEcho() = default;
    // True once the reply came or the echo failed.
    virtual bool IsDone() = 0;
    // The round trip in whole milliseconds, rounded up; -1 while not done or when it failed.
    virtual int Time() const = 0;
    // The same to the microsecond; -1 when Time() is -1. A host without finer figures returns
    // Time() * 1000.
    virtual int64_t TimeUs() const = 0;
};

class Services {
public:
    virtual ~Services() = default;

    // Stored settings: integers by key, kept between runs. Main thread. SaveSettings writes them
    // now; false when that failed (the host says why in its own log).
    virtual int GetInt(const std::string& key, int defaultValue) = 0;
    virtual void SetInt(const std::string& key, int value) = 0;
    virtual bool SaveSettings() = 0;

    // Log output, any thread, never throws. WriteLog is a message of the host's own kind (the
    // link's "Poll.... ................end"); WriteLogCopy a line that the console's log already
    // holds, written to the host's output only: if the host raises its log-message event for it,
    // it does so synchronously on the calling thread (the console recognises its own line there
    // and drops it) or not at all.
    virtual void WriteLog(LogType type, std::string_view message) = 0;
    virtual void WriteLogCopy(LogType type, std::string_view message) = 0;
    // The log-message event: every message of the host's log, raised on the main thread. Main
    // thread; Remove drops the last registration of that handler.
    virtual void AddLogHandler(LogHandler handler) = 0;
    virtual void RemoveLogHandler(LogHandler handler) = 0;

    // The folder for data kept between runs (the console's logs/ and exports go below it). Any
    // thread; not created by the host.
    virtual std::string PersistentDataPath() = 0;
    virtual std::string BundleIdentifier() = 0;
    // Whether the game runs, and whether it runs in an editor (where a connect waits for play
    // mode). Any thread.
    virtual bool IsPlaying() = 0;
    virtual bool IsEditor() = 0;

    // The network's reachability as the device reports it. Main thread (the link also reads it
    // from its retry loops, through the same call: it must be cheap and safe on any thread).
    virtual network::Reachability GetReachability() = 0;

    // Sends one ICMP echo to a numeric address ("127.0.0.1", "::1"); never null (a failed one is
    // done with time -1). Main thread.
    virtual std::unique_ptr<PingEcho> StartPing(const std::string& address) = 0;
};

// The engine's own: settings.txt in the data folder, the engine log, eng::app's facts, the
// interfaces' state (or the one forced with eng::network::ForceReachability) and eng::IcmpEcho.
class EngineServices : public Services {
public:
    int GetInt(const std::string& key, int defaultValue) override;
    void SetInt(const std::string& key, int value) override;
    bool SaveSettings() override;
    void WriteLog(LogType type, std::string_view message) override;
    void WriteLogCopy(LogType type, std::string_view message) override;
    void AddLogHandler(LogHandler handler) override;
    void RemoveLogHandler(LogHandler handler) override;
    std::string PersistentDataPath() override;
    std::string BundleIdentifier() override;
    bool IsPlaying() override;
    bool IsEditor() override;
    network::Reachability GetReachability() override;
    std::unique_ptr<PingEcho> StartPing(const std::string& address) override;
};

// The services in use: the last given to Use, else an EngineServices. Any thread.
Services& Get();

// Makes `services` the ones in use (nullptr: the engine's own again). Main thread, before the
// console and the link start (a test: at its start). Services once given are kept until the
// process exits, so a thread that is still inside a replaced one is never left with a freed object.
void Use(std::shared_ptr<Services> services);

}  // namespace eng::host
