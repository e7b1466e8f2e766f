// The listener: GatewaySim's start and stop, the accept loop that hands each connection to a
// Session, the options checked before they are used, and the calls that reach open
// connections from any thread.
#include <fmt/format.h>

#include <cassert>
#include <stdexcept>
#include <system_error>

#include "Tools/gateway-sim/session.hpp"

namespace gcsim {

// Checks options, then runs the gateway on one I/O thread, which uses the acceptor and the
// sessions map without a lock. Start binds and listens on the caller's thread, so failures are
// thrown to the caller, and launches the I/O thread last. Stop posts the shutdown to that thread,
// joins it and then clears what is left. Send, SendToAll, Disconnect and SetOptions reach sessions
// by posting work, while counters, options and endpoint are read under mu. Where both locks are
// needed, lifecycle is taken before mu.
std::string Validate(const SimOptions& o) {
    auto badSeconds = [](double s) { return !(s >= 0.0 && s <= 86400.0); };  // also rejects NaN
    if (badSeconds(o.afterSeconds)) return fmt::format("after-seconds must lie in 0..86400, got {}", o.afterSeconds);
    if (badSeconds(o.heartDelaySeconds))
        return fmt::format("heart delay must lie in 0..86400 seconds, got {}", o.heartDelaySeconds);
    if (badSeconds(o.splitDelaySeconds))
        return fmt::format("split delay must lie in 0..86400 seconds, got {}", o.splitDelaySeconds);
    if (o.host.empty()) return "listen host is empty";
    auto badMs = [](double ms) { return !(ms >= 0.0 && ms <= 86400000.0); };
    if (badMs(o.delayMs)) return fmt::format("delay must lie in 0..86400000 ms, got {}", o.delayMs);
    if (badMs(o.jitterMs)) return fmt::format("jitter must lie in 0..86400000 ms, got {}", o.jitterMs);
    if (!(o.dropEchoPercent >= 0.0 && o.dropEchoPercent <= 100.0))
        return fmt::format("heartbeat echo drop share must lie in 0..100 percent, got {}", o.dropEchoPercent);
    if (badSeconds(o.stallSeconds))
        return fmt::format("stall length must lie in 0..86400 seconds, got {}", o.stallSeconds);
    if (badSeconds(o.stallEverySeconds))
        return fmt::format("stall period must lie in 0..86400 seconds, got {}", o.stallEverySeconds);
    // A stall length of 0 turns stalls off and passes with any period in range. A stall of 5 s
    // every 5 s is refused, since no time would be left between stalls.
    if (o.stallSeconds > 0.0 && !(o.stallEverySeconds > o.stallSeconds))
        return fmt::format("stall period ({} s) must be longer than the stall ({} s): give --stall-every",
                           o.stallEverySeconds, o.stallSeconds);
    return {};
}

namespace {

using detail::tcp;

std::string EndpointText(const tcp::endpoint& ep) {
    const auto addr = ep.address();
    // Brackets keep the address's own colons apart from the port: ::1 with port 8080 becomes
    // [::1]:8080.
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
    return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

void GatewaySim::Impl::Accept() {
    acceptor->async_accept([this](const asio::error_code& ec, tcp::socket socket) {
        // Closing the acceptor ends the loop. The is_open() test catches an accept that had
        // already completed when Stop closed it and so carries no error.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (ec) {
            // Out of descriptors and the like: say so and try again shortly rather than spin.
            Log(fmt::format("accept failed: {}", ec.message()));
            acceptRetry->expires_after(std::chrono::milliseconds(100));
            acceptRetry->async_wait([this](const asio::error_code& wec) {
                if (!wec) Accept();
            });
            return;
        }
        // The peer may be gone already; the error code form keeps that from throwing, and the log
        // then shows "?" for the address.
        asio::error_code pec;
        const auto peer = socket.remote_endpoint(pec);
        std::uint64_t id = 0;
        std::uint64_t connSeed = 0;
        std::shared_ptr<detail::ScenarioState> sc;
        {
            // SetOptions may run on another thread, so the seed and scenario are taken under one
            // lock to come from the same set of options.
            std::lock_guard lk(mu);
            id = nextConnection++;
            connSeed = seed;
            sc = scenario;
            ++counters.connectionsAccepted;
            ConnectionInfo info;
            info.id = id;
            counters.connections.push_back(std::move(info));
            // Dropping only the oldest entry keeps the ids consecutive, which UpdateConnection
            // relies on to turn an id into an index: with 5 at the front, connection 8 is at index
            // 3.
            if (counters.connections.size() > kMaxConnectionInfo)
                counters.connections.erase(counters.connections.begin());
        }
        changed.notify_all();
        Log(fmt::format("conn {} from {} opened (scenario {})", id, pec ? std::string("?") : EndpointText(peer),
                        ScenarioName(sc->options.scenario)));
        auto session = std::make_shared<detail::Session>(*this, std::move(socket), id, std::move(sc), connSeed);
        sessions[id] = session;
        session->Begin();
        Accept();
    });
}

void GatewaySim::Impl::CloseAll(const std::string& reason) {
    // The copy shares ownership, so the loop and the sessions stay valid even if Close changes the
    // map.
    auto copy = sessions;
    for (auto& [id, s] : copy) s->Close(reason);
}

// ---- GatewaySim -----------------------------------------------------------------------------

GatewaySim::GatewaySim(SimOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->seed = options.seed ? *options.seed : detail::RandomSeed();
    impl_->options = options;
    impl_->scenario = std::make_shared<detail::ScenarioState>(detail::ScenarioState{std::move(options)});
}

GatewaySim::~GatewaySim() { Stop(); }

void GatewaySim::SetTrace(TraceFunc fn) {
    // Log and Trace read the callbacks without a lock, so these may be replaced only while the I/O
    // thread is not running. The assert checks this only in builds without NDEBUG.
    std::lock_guard lk(impl_->lifecycle);
    assert(!Running() && "set the trace callback before Start()");
    impl_->trace = std::move(fn);
}

void GatewaySim::SetLog(LogFunc fn) {
    std::lock_guard lk(impl_->lifecycle);
    assert(!Running() && "set the log callback before Start()");
    impl_->log = std::move(fn);
}

// A second call while running returns the current endpoint. Failures to validate, resolve, bind or
// listen throw before Impl is changed, so Start can be tried again.
std::string GatewaySim::Start() {
    auto& m = *impl_;
    std::lock_guard life(m.lifecycle);
    SimOptions opts;
    {
        std::lock_guard lk(m.mu);
        if (m.running) return m.endpoint;
        opts = m.options;
    }
    if (auto err = Validate(opts); !err.empty()) throw std::runtime_error(err);

    auto io = std::make_shared<asio::io_context>(1);
    tcp::endpoint bindTo;
    {
        asio::error_code ec;
        tcp::resolver resolver(*io);
        auto results = resolver.resolve(opts.host, std::to_string(opts.port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec || results.empty())
            throw std::runtime_error(fmt::format("cannot resolve listen host '{}': {}", opts.host,
                                                 ec ? ec.message() : std::string("no address")));
        // Only the first address is used, so a host name that resolves to both IPv4 and IPv6 is
        // served on one of them.
        bindTo = results.begin()->endpoint();
    }
    auto acceptor = std::make_unique<tcp::acceptor>(*io);
    try {
        acceptor->open(bindTo.protocol());
        // Allows a restart on the same port while connections of an earlier run linger in
        // TIME_WAIT.
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        acceptor->bind(bindTo);
        acceptor->listen(asio::socket_base::max_listen_connections);
    } catch (const std::system_error& e) {
        throw std::runtime_error(fmt::format("cannot listen on {}: {}", EndpointText(bindTo), e.what()));
    }
    // Asked of the socket because port 0 lets the system choose; Port() and Endpoint() then report
    // the real one.
    const auto bound = acceptor->local_endpoint();
    m.acceptor = std::move(acceptor);
    m.acceptRetry = std::make_unique<asio::steady_timer>(*io);
    // The accept must be pending before the thread starts, since run() returns at once when a
    // context has no work.
    m.Accept();
    {
        std::lock_guard lk(m.mu);
        m.port = bound.port();
        m.endpoint = EndpointText(bound);
        m.io = io;
        m.running = true;
    }
    m.thread = std::thread([&m, io] {
        // A fault in one handler must not take the gateway down: report it and carry on.
        for (;;) {
            try {
                // After a handler throws, run() may be called again without a restart(). It
                // returns normally once the context is stopped or out of work.
                io->run();
                return;
            } catch (const std::exception& e) {
                m.Log(fmt::format("internal error: {}", e.what()));
            } catch (...) {
                m.Log("internal error");
            }
        }
    });
    return m.endpoint;
}

// Does nothing when not running, so the destructor may follow an explicit Stop. It must not be
// called on the I/O thread, which would then be joining itself.
void GatewaySim::Stop() {
    auto& m = *impl_;
    std::lock_guard life(m.lifecycle);
    std::shared_ptr<asio::io_context> io;
    {
        // mu is held only for this look: handlers take it in Update, so holding it across the join
        // could block both threads.
        std::lock_guard lk(m.mu);
        if (!m.running) return;
        io = m.io;
    }
    asio::post(*io, [&m, io] {
        asio::error_code ec;
        // The acceptor closes first, so no connection can be added after CloseAll has gone through
        // the map.
        m.acceptor->close(ec);
        m.acceptRetry->cancel();
        m.CloseAll("simulator stopped");
        io->stop();
    });
    m.thread.join();
    // With the thread joined, these can be touched from here. Sessions, timer and acceptor go
    // before the context is released, because their sockets and timers depend on it.
    m.sessions.clear();
    m.acceptRetry.reset();
    m.acceptor.reset();
    {
        std::lock_guard lk(m.mu);
        m.running = false;
        m.port = 0;
        m.endpoint.clear();
        m.io.reset();
    }
    // Handlers that never ran still hold their sessions; the last owner of the context (this
    // frame, or a Send() that lost the race) destroys them with it.
    io.reset();
    m.changed.notify_all();
}

bool GatewaySim::Running() const {
    std::lock_guard lk(impl_->mu);
    return impl_->running;
}

std::uint16_t GatewaySim::Port() const {
    std::lock_guard lk(impl_->mu);
    return impl_->port;
}

std::string GatewaySim::Endpoint() const {
    std::lock_guard lk(impl_->mu);
    return impl_->endpoint;
}

void GatewaySim::SetOptions(const SimOptions& options) {
    if (auto err = Validate(options); !err.empty()) throw std::invalid_argument(err);
    auto& m = *impl_;
    {
        std::lock_guard lk(m.mu);
        SimOptions next = options;
        // The listening socket is already bound, so a running simulator keeps its host and port
        // whatever the new options say.
        if (m.running) {
            next.host = m.options.host;
            next.port = m.options.port;
        }
        // Without a seed in the new options the earlier one stays in force.
        if (next.seed) m.seed = *next.seed;
        m.options = next;
        // A new state starts both tallies at zero and serves connections accepted from now on;
        // open ones keep the state they hold.
        m.scenario = std::make_shared<detail::ScenarioState>(detail::ScenarioState{std::move(next)});
    }
    // Open connections take the new stall plan; delay, jitter and drops are read per frame.
    m.Post([&m] {
        auto copy = m.sessions;
        for (auto& [id, s] : copy) s->PlanStalls();
    });
}

std::uint64_t GatewaySim::Seed() const {
    std::lock_guard lk(impl_->mu);
    return impl_->seed;
}

SimOptions GatewaySim::Options() const {
    std::lock_guard lk(impl_->mu);
    return impl_->options;
}

SimCounters GatewaySim::Counters() const {
    std::lock_guard lk(impl_->mu);
    return impl_->counters;
}

bool GatewaySim::WaitFor(const std::function<bool(const SimCounters&)>& pred,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    // pred runs with mu held, so it must not call members that lock mu, such as Counters() or
    // Port(). On timeout the result is pred's last answer.
    return impl_->changed.wait_for(lk, timeout, [&] { return pred(impl_->counters); });
}

void GatewaySim::Send(std::uint64_t connection, std::uint8_t flag, std::vector<std::uint8_t> body) {
    auto& m = *impl_;
    m.Post([&m, connection, flag, body = std::move(body)] {
        // Looked up on the I/O thread, when the frame is about to go out; an id no longer in the
        // map is ignored.
        auto it = m.sessions.find(connection);
        if (it == m.sessions.end()) return;
        it->second->SendFrame(flag, body);
    });
}

void GatewaySim::SendToAll(std::uint8_t flag, std::vector<std::uint8_t> body) {
    auto& m = *impl_;
    m.Post([&m, flag, body = std::move(body)] {
        auto copy = m.sessions;
        for (auto& [id, s] : copy)
            if (s->Accepted()) s->SendFrame(flag, body);
    });
}

void GatewaySim::Disconnect(std::uint64_t connection) {
    auto& m = *impl_;
    m.Post([&m, connection] {
        auto it = m.sessions.find(connection);
        if (it == m.sessions.end()) return;
        // A separate owner keeps the session alive through Close, even if its map entry goes away
        // meanwhile.
        auto s = it->second;
        s->Close("disconnected by the simulator");
    });
}

}  // namespace gcsim
