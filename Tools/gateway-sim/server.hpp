#pragma once
// The simulator's shared state: options, counters, the open connections and the I/O thread,
// behind GatewaySim. The listener (listener.cpp) fills it; each connection (session.hpp) reports
// into it.
#include <asio.hpp>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Tools/gateway-sim/gateway_sim.hpp"
#include "Tools/gateway-sim/impairment.hpp"

namespace gcsim {

namespace detail {

using asio::ip::tcp;

// The options a connection was accepted under, with the "first K" tallies that go with them.
// Touched on the simulator's thread only, apart from `options`, which never changes.
struct ScenarioState {
    SimOptions options;
    int refused = 0;
    int afterApplied = 0;
};

// Whether `code` is one of the protocol's packet kinds (counters.cpp, beside their names).
bool IsKnownKind(std::uint8_t code);

class Session;

}  // namespace detail

struct GatewaySim::Impl {
    // Guards everything below up to the I/O part; the trace and log callbacks run without it.
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    SimOptions options;
    std::shared_ptr<detail::ScenarioState> scenario;
    SimCounters counters;
    std::uint64_t nextConnection = 1;
    std::int64_t nextNetId = 1;
    std::uint64_t seed = 0;  // see GatewaySim::Seed()
    bool running = false;
    std::uint16_t port = 0;
    std::string endpoint;

    TraceFunc trace;
    LogFunc log;

    std::shared_ptr<asio::io_context> io;  // set while running; Send() and friends post to it

    // I/O part: created by Start(), used on the simulator's thread.
    std::unique_ptr<detail::tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> acceptRetry;
    std::map<std::uint64_t, std::shared_ptr<detail::Session>> sessions;  // open ones; they own themselves here
    std::thread thread;
    std::mutex lifecycle;  // serialises Start() and Stop()

    void Log(const std::string& line) {
        if (log) log(line);
    }
    void Trace(const TraceEvent& e) {
        if (trace) trace(e);
    }
    template <class F>
    void Update(F&& f) {
        {
            std::lock_guard lk(mu);
            f(counters);
        }
        changed.notify_all();
    }
    template <class F>
    void UpdateConnection(std::uint64_t id, F&& f) {
        Update([&](SimCounters& c) {
            if (c.connections.empty() || id < c.connections.front().id) return;
            auto index = static_cast<std::size_t>(id - c.connections.front().id);
            if (index < c.connections.size()) f(c.connections[index]);
        });
    }

    detail::LinkImpairment Impairment() const {
        std::lock_guard lk(mu);
        return detail::ImpairmentOf(options);
    }

    void Accept();
    void CloseAll(const std::string& reason);

    // Runs fn on the simulator's thread, if it is running. Never blocks on Stop(), so callbacks
    // may use it.
    template <class F>
    void Post(F&& fn) {
        std::shared_ptr<asio::io_context> target;
        {
            std::lock_guard lk(mu);
            if (!running) return;
            target = io;
        }
        asio::post(*target, std::forward<F>(fn));
    }
};

}  // namespace gcsim
