/*
 * Runs a TCP gateway on a background thread that answers clients as a chosen scenario says and can
 * delay, drop or stall what it sends. Accept() gives each socket to a Session; incoming bytes pass
 * through Read(), Drain() and OnFrame(), and answers return through Queue() and WriteNext().
 * Impl::mu guards the options and counters that other threads use, while sessions, sockets and
 * timers belong to the simulator's thread, so Send() and similar calls post their work to it.
 * Callbacks are set before Start(), and work posted while nothing runs is discarded.
 */
#include "Tools/gateway-sim/gateway_sim.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <asio.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "Tools/gateway-sim/frame_io.hpp"

namespace gcsim {

// ---- names and formatting -------------------------------------------------------------------

namespace {

struct ScenarioEntry {
    Scenario scenario;
    std::string_view name;
};

// ScenarioName() and ParseScenario() both read this table, which keeps them inverse to each other.
// A scenario without a row prints as "?" and cannot be chosen by name.
constexpr ScenarioEntry kScenarios[] = {
    {Scenario::Accept, "accept"},
    {Scenario::Refuse, "refuse"},
    {Scenario::Silent, "silent"},
    {Scenario::Drop, "drop"},
    {Scenario::SendClose, "send-close"},
    {Scenario::SendNoInnerServer, "send-no-inner-server"},
    {Scenario::SendNoGateConnect, "send-no-gate-connect"},
    {Scenario::ShortLength, "short-length"},
    {Scenario::LongLength, "long-length"},
    {Scenario::ShortHeart, "short-heart"},
    {Scenario::NoHeartEcho, "no-heart-echo"},
    {Scenario::SlowHeart, "slow-heart"},
    {Scenario::StopReading, "stop-reading"},
};

struct KindEntry {
    std::uint8_t code;
    std::string_view name;
};

// OnFrame() disconnects a client that sends a code without a row here, so a new packet kind needs
// its row before clients may use it.
constexpr KindEntry kKinds[] = {
    {kind::SYN, "SYN"},
    {kind::ACK, "ACK"},
    {kind::HEART, "HEART"},
    {kind::CLOSE, "CLOSE"},
    {kind::NO_INNER_SERVER, "NO_INNER_SERVER"},
    {kind::PING, "PING"},
    {kind::NO_GATE_CONNECT, "NO_GATE_CONNECT"},
    {kind::MSG, "MSG"},
};

bool IsKnownKind(std::uint8_t code) {
    return std::any_of(std::begin(kKinds), std::end(kKinds), [&](const KindEntry& k) { return k.code == code; });
}

// Local time of day. The milliseconds are computed apart from the rest because time_t is formatted
// here to whole seconds.
std::string LocalClock(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    return fmt::format("{:%H:%M:%S}.{:03}", fmt::localtime(secs), ms);
}

}  // namespace

std::string_view ScenarioName(Scenario s) {
    for (const auto& e : kScenarios)
        if (e.scenario == s) return e.name;
    return "?";
}

// The match is exact, including case; an unknown name gives nullopt rather than a default
// scenario.
std::optional<Scenario> ParseScenario(std::string_view name) {
    for (const auto& e : kScenarios)
        if (e.name == name) return e.scenario;
    return std::nullopt;
}

// Accepts a kind's name or its decimal code. The number need not belong to a row in kKinds, so
// unknown kinds can be expressed too.
std::optional<std::uint8_t> ParseKind(std::string_view text) {
    for (const auto& k : kKinds)
        if (k.name == text) return k.code;
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that does not fit, so p has to be compared with end:
    // "12x" would otherwise pass as 12. The limit of 255 keeps the cast below from cutting off
    // bits.
    if (text.empty() || ec != std::errc{} || p != end || value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// An unlisted code prints as its number, a form that ParseKind() reads back to the same code.
std::string KindName(std::uint8_t code) {
    for (const auto& k : kKinds)
        if (k.code == code) return std::string(k.name);
    return std::to_string(code);
}

// Returns a message for the first option out of range, or an empty string when the options can be
// used. Start() throws that message as std::runtime_error, SetOptions() as std::invalid_argument.
std::string Validate(const SimOptions& o) {
    auto badSeconds = [](double s) { return !(s >= 0.0 && s <= 86400.0); };  // also rejects NaN
    if (badSeconds(o.afterSeconds)) return fmt::format("after-seconds must lie in 0..86400, got {}", o.afterSeconds);
    if (badSeconds(o.heartDelaySeconds))
        return fmt::format("heart delay must lie in 0..86400 seconds, got {}", o.heartDelaySeconds);
    if (badSeconds(o.splitDelaySeconds))
        return fmt::format("split delay must lie in 0..86400 seconds, got {}", o.splitDelaySeconds);
    if (o.host.empty()) return "listen host is empty";
    // 86400000 ms is one day, the same bound as for the seconds above. The negated comparison
    // turns NaN away here as well.
    auto badMs = [](double ms) { return !(ms >= 0.0 && ms <= 86400000.0); };
    if (badMs(o.delayMs)) return fmt::format("delay must lie in 0..86400000 ms, got {}", o.delayMs);
    if (badMs(o.jitterMs)) return fmt::format("jitter must lie in 0..86400000 ms, got {}", o.jitterMs);
    if (!(o.dropEchoPercent >= 0.0 && o.dropEchoPercent <= 100.0))
        return fmt::format("heartbeat echo drop share must lie in 0..100 percent, got {}", o.dropEchoPercent);
    if (badSeconds(o.stallSeconds))
        return fmt::format("stall length must lie in 0..86400 seconds, got {}", o.stallSeconds);
    if (badSeconds(o.stallEverySeconds))
        return fmt::format("stall period must lie in 0..86400 seconds, got {}", o.stallEverySeconds);
    // One stall must end before the next begins: 2 s every 2 s is refused, 2 s every 3 s passes.
    // With a stall length of 0 the period is not compared.
    if (o.stallSeconds > 0.0 && !(o.stallEverySeconds > o.stallSeconds))
        return fmt::format("stall period ({} s) must be longer than the stall ({} s): give --stall-every",
                           o.stallEverySeconds, o.stallSeconds);
    return {};
}

// Lists the impairments that are switched on, joined by commas, for example "delay 2.5 ms, drop
// 12.5% of heartbeat echoes".
std::string DescribeImpairment(const SimOptions& o) {
    std::vector<std::string> parts;
    if (o.delayMs > 0.0) parts.push_back(fmt::format("delay {} ms", o.delayMs));
    if (o.jitterMs > 0.0) parts.push_back(fmt::format("jitter 0..{} ms", o.jitterMs));
    if (o.dropEchoPercent > 0.0) parts.push_back(fmt::format("drop {}% of heartbeat echoes", o.dropEchoPercent));
    if (o.stallSeconds > 0.0) parts.push_back(fmt::format("stall {} s every {} s", o.stallSeconds, o.stallEverySeconds));
    if (parts.empty()) return "no link impairment";
    std::string text = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) text += ", " + parts[i];
    return text;
}

std::string FormatTrace(const TraceEvent& e) {
    std::string line = fmt::format("{} conn={} {} {} netId={} serverId={} bodyLen={}", LocalClock(e.time),
                                   e.connection, e.direction == Direction::In ? "in" : "out", KindName(e.flag),
                                   e.netId, e.serverId, e.bodyLength);
    if (e.malformed) line += fmt::format(" malformed lengthField={}", e.lengthField);
    if (e.dropped) line += " dropped";
    return line;
}

// The returned pointer leads into this object's connections. Counters() hands out a copy, so the
// caller has to keep that copy while using the pointer.
const ConnectionInfo* SimCounters::LastSyn() const {
    for (auto it = connections.rbegin(); it != connections.rend(); ++it)
        if (it->synSeen) return &*it;
    return nullptr;
}

// Gives nullptr for an id that was never assigned and also for one whose entry Accept() has
// already pushed out of the table.
const ConnectionInfo* SimCounters::Find(std::uint64_t id) const {
    for (const auto& c : connections)
        if (c.id == id) return &c;
    return nullptr;
}

// ---- the server -----------------------------------------------------------------------------

namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

using SteadyClock = std::chrono::steady_clock;

// Fractions survive the conversion: 0.25 s becomes 250 ms. What is finer than a tick of the steady
// clock is cut off.
SteadyClock::duration Seconds(double s) {
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
}

SteadyClock::duration Millis(double ms) {
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double, std::milli>(ms));
}

// The impairment part of the options: what every open connection reads for each frame.
struct LinkImpairment {
    double delayMs = 0.0;
    double jitterMs = 0.0;
    double dropEchoPercent = 0.0;
    double stallSeconds = 0.0;
    double stallEverySeconds = 0.0;

    // The second condition repeats the rule in Validate() and keeps a period of 0 out of the
    // division in PlanStalls().
    bool Stalls() const { return stallSeconds > 0.0 && stallEverySeconds > stallSeconds; }
};

// The values are matched by position and are all doubles, so a changed field order in
// LinkImpairment would still compile and silently swap them.
LinkImpairment ImpairmentOf(const SimOptions& o) {
    return {o.delayMs, o.jitterMs, o.dropEchoPercent, o.stallSeconds, o.stallEverySeconds};
}

// Spreads neighbouring inputs, such as 6 and 7, into seeds that look unrelated, while different
// inputs keep different results. The unsigned arithmetic wraps by definition, so a given input has
// the same result on every platform.
std::uint64_t SplitMix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Uniform in [0, 1) from the top 53 bits: the same numbers from every standard library, which
// std::uniform_real_distribution does not promise.
double Uniform01(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; }

// Two draws fill the upper and lower 32 bits. The cast comes before the shift because shifting a
// 32-bit value by 32 is undefined.
std::uint64_t RandomSeed() {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

// IPv6 text contains colons itself, so the brackets are what sets the port apart.
std::string EndpointText(const tcp::endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
    return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// The options a connection was accepted under, with the "first K" tallies that go with them.
// Touched on the simulator's thread only, apart from `options`, which never changes.
struct ScenarioState {
    SimOptions options;
    // SYNs answered with refuseWith so far, compared with refuseCount in OnSyn().
    int refused = 0;
    // Accepted connections the scenario's action was armed for, compared with afterCount in
    // ArmAfter().
    int afterApplied = 0;
};

}  // namespace

class Session;

// State shared by the public calls and the simulator's thread. Where both locks are needed,
// lifecycle is taken before mu. Sessions and posted work refer to this object by plain reference,
// so the thread has to be joined before it is destroyed.
struct GatewaySim::Impl {
    // Guards everything below up to the I/O part; the trace and log callbacks run without it.
    mutable std::mutex mu;
    // Signalled after counter changes and by Stop(); WaitFor() sleeps on it.
    mutable std::condition_variable changed;
    SimOptions options;
    // SetOptions() replaces the whole object instead of changing it, so an open session goes on
    // with the one it was accepted under.
    std::shared_ptr<ScenarioState> scenario;
    SimCounters counters;
    // Rises by one per connection without gaps, which UpdateConnection() needs to turn an id into
    // a position.
    std::uint64_t nextConnection = 1;
    // Handed out in OnSyn() when neither the client's SYN nor the options settle the net id.
    std::int64_t nextNetId = 1;
    std::uint64_t seed = 0;  // see GatewaySim::Seed()
    bool running = false;
    std::uint16_t port = 0;
    std::string endpoint;

    // Both callbacks are read on the simulator's thread without a lock, which is why they have to
    // be in place before Start().
    TraceFunc trace;
    LogFunc log;

    std::shared_ptr<asio::io_context> io;  // set while running; Send() and friends post to it

    // I/O part: created by Start(), used on the simulator's thread.
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> acceptRetry;
    std::map<std::uint64_t, std::shared_ptr<Session>> sessions;  // open ones; they own themselves here
    std::thread thread;
    std::mutex lifecycle;  // serialises Start() and Stop()

    void Log(const std::string& line) {
        if (log) log(line);
    }
    void Trace(const TraceEvent& e) {
        if (trace) trace(e);
    }
    // Changes the counters under mu and notifies after releasing it, so a woken waiter does not
    // run into a lock still held. f must not call anything that takes mu, as the mutex is not
    // recursive.
    template <class F>
    void Update(F&& f) {
        {
            std::lock_guard lk(mu);
            f(counters);
        }
        changed.notify_all();
    }
    // Ids in the table are consecutive, so the position is a difference: with 5 in front, id 7 is
    // at index 2. An id whose entry has left the table changes nothing.
    template <class F>
    void UpdateConnection(std::uint64_t id, F&& f) {
        Update([&](SimCounters& c) {
            // An id below the front would wrap in the unsigned subtraction that follows.
            if (c.connections.empty() || id < c.connections.front().id) return;
            auto index = static_cast<std::size_t>(id - c.connections.front().id);
            if (index < c.connections.size()) f(c.connections[index]);
        });
    }

    // Returns a copy, so a session works with one consistent set of values while another thread
    // calls SetOptions().
    LinkImpairment Impairment() const {
        std::lock_guard lk(mu);
        return ImpairmentOf(options);
    }

    void Accept();
    void CloseAll(const std::string& reason);

    // Runs fn on the simulator's thread, if it is running. Never blocks on Stop(), so callbacks
    // may use it.
    template <class F>
    void Post(F&& fn) {
        // This reference keeps the context alive once mu is released, even if Stop() finishes in
        // between. The work is then destroyed without having run.
        std::shared_ptr<asio::io_context> target;
        {
            std::lock_guard lk(mu);
            if (!running) return;
            target = io;
        }
        asio::post(*target, std::forward<F>(fn));
    }
};

namespace {

// AwaitSyn is left once, in OnSyn(), for one of the other three. Heartbeats and messages are
// echoed in Accepted alone.
enum class Phase { AwaitSyn, Accepted, Refused, Silent };

}  // namespace

namespace {

// A frame waiting to leave: its bytes, its departure time and the trace event shown when it leaves.
struct Outgoing {
    Bytes bytes;
    SteadyClock::time_point due;
    TraceEvent trace;
    bool delayed = false;  // counted in framesDelayed
    // Set when the trace event has been shown, so a frame is shown and counted in framesSent once.
    bool traced = false;
};

}  // namespace

// One client connection, run entirely on the simulator's thread, so its own fields need no lock.
// The map entry owns it while open; pending handlers hold further references, so it can outlive
// Close() until the last of them is gone.
class Session : public std::enable_shared_from_this<Session> {
public:
    // Drops and jitter have separate generators, so switching jitter on does not change which
    // echoes are dropped. Connection 3 mixes 6 and 7 into the seed, connection 4 mixes 8 and 9,
    // and the same seed and id give the same draws again.
    Session(GatewaySim::Impl& sim, tcp::socket socket, std::uint64_t id, std::shared_ptr<ScenarioState> scenario,
            std::uint64_t seed)
        : sim_(sim),
          socket_(std::move(socket)),
          afterTimer_(socket_.get_executor()),
          writeTimer_(socket_.get_executor()),
          stallTimer_(socket_.get_executor()),
          id_(id),
          scenario_(std::move(scenario)),
          dropRng_(SplitMix64(seed ^ SplitMix64(id * 2))),
          jitterRng_(SplitMix64(seed ^ SplitMix64(id * 2 + 1))) {}

    std::uint64_t Id() const { return id_; }
    bool Accepted() const { return phase_ == Phase::Accepted; }

    // Separate from the constructor because shared_from_this() works only once a shared_ptr owns
    // the object. PlanStalls() measures from born_, so that is set first.
    void Begin() {
        asio::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);  // split segments must leave one by one
        born_ = SteadyClock::now();
        PlanStalls();
        Read();
    }

    // Stall plan after a change of options: a stall under way ends at its new length (at once
    // when that has passed or stalls are off); the next one begins at the next multiple of the
    // period in the connection's life.
    void PlanStalls() {
        if (closed_) return;
        const auto imp = sim_.Impairment();
        const auto now = SteadyClock::now();
        // Moving or cancelling a timer cannot recall a handler that is already queued to run. Such
        // a handler carries the older number and does nothing.
        const auto gen = ++stallGen_;
        auto self = shared_from_this();
        if (stalled_) {
            // If a stall begun at 10 s is shortened to 2 s, a call at 11 s moves the end to 12 s,
            // and a call at 13 s ends the stall at once.
            const auto end = stallBegan_ + Seconds(imp.stallSeconds);
            if (!imp.Stalls() || end <= now) {
                EndStall();
                return;
            }
            stallTimer_.expires_at(end);
            stallTimer_.async_wait([this, self, gen](const asio::error_code& ec) {
                if (!ec && !closed_ && gen == stallGen_) EndStall();
            });
            return;
        }
        // Has to come before the division below, since the period may be 0 when stalls are off.
        if (!imp.Stalls()) {
            stallTimer_.cancel();
            return;
        }
        const auto period = Seconds(imp.stallEverySeconds);
        // At 23 s into the connection with a 10 s period, two periods are complete and the next
        // stall begins at 30 s. Counting from born_ keeps late handlers from shifting the stalls
        // that follow.
        const auto periods = (now - born_) / period;  // whole periods lived so far
        stallTimer_.expires_at(born_ + (periods + 1) * period);
        stallTimer_.async_wait([this, self, gen](const asio::error_code& ec) {
            if (!ec && !closed_ && gen == stallGen_) BeginStall();
        });
    }

    // Runs its steps once, whichever of error, scenario or caller comes first. Handlers still due
    // after this find closed_ set and return, so nothing more is read or queued.
    void Close(const std::string& reason) {
        if (closed_) return;
        closed_ = true;
        auto keep = shared_from_this();  // the sessions map may hold the last reference
        // Counters and log first, so whoever sees the end of the stream sees why.
        sim_.Log(fmt::format("conn {} closed: {}", id_, reason));
        sim_.UpdateConnection(id_, [&](ConnectionInfo& c) {
            c.open = false;
            c.closeReason = reason;
        });
        sim_.Update([](SimCounters& c) { ++c.connectionsClosed; });
        // With ec passed in, shutdown and close do not throw when the peer has already gone, and
        // the map entry is still erased.
        asio::error_code ec;
        afterTimer_.cancel();
        writeTimer_.cancel();
        stallTimer_.cancel();
        for (auto& t : heartTimers_) t->cancel();
        heartTimers_.clear();
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        // This changes the map, so a loop that may close sessions has to walk a copy of it.
        sim_.sessions.erase(id_);
    }

    // Sends a well-formed frame with this connection's net id and the SYN's server id.
    void SendFrame(std::uint8_t flag, std::span<const std::uint8_t> body) {
        Queue(detail::BuildFrame(flag, netId_, serverId_, body), flag, netId_, serverId_,
              static_cast<std::int32_t>(body.size()), kHeadLen + static_cast<std::int32_t>(body.size()), false);
    }

private:
    // The options in force when the connection was accepted. Delay, jitter, drops and stalls do
    // not come from here but from Impairment(), which follows later SetOptions() calls.
    const SimOptions& Opt() const { return scenario_->options; }

    // One read is outstanding at a time, and its handler arms the next. Frames are therefore
    // handled in the order they arrive.
    void Read() {
        if (closed_) return;
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(chunk_), [this, self](const asio::error_code& ec, std::size_t n) {
            if (closed_) return;
            if (ec) {
                Close(ec == asio::error::eof ? "peer closed" : fmt::format("read failed: {}", ec.message()));
                return;
            }
            if (!reading_) return;  // stopped on purpose: what arrived now stays unread
            inbox_.insert(inbox_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
            Drain();
            if (!closed_ && reading_) Read();
        });
    }

    // TCP does not preserve frame boundaries: one read may bring half a frame or several. The
    // handled bytes are removed together at the end, which saves moving the remainder after each
    // frame.
    void Drain() {
        std::size_t used = 0;
        while (!closed_ && reading_) {
            auto cut = detail::CutFrame(std::span<const std::uint8_t>(inbox_).subspan(used), scratch_);
            if (cut.status == detail::CutStatus::NeedMore) break;
            if (cut.status == detail::CutStatus::Bad) {
                BadFrame(cut.error);
                return;
            }
            used += cut.consumed;
            OnFrame(cut.frame, cut.lengthField);
        }
        // Close() has ended the connection by then, and inbox_ is not used again.
        if (closed_) return;
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(used));
    }

    void BadFrame(const std::string& why) {
        sim_.Log(fmt::format("conn {}: bad frame from client: {}; disconnecting", id_, why));
        sim_.Update([](SimCounters& c) { ++c.badFrames; });
        Close(fmt::format("bad frame: {}", why));
    }

    // f.body points into scratch_ and is valid until the next cut, so an answer has to copy it, as
    // BuildFrame() does. The checks run after the trace, so a refused frame still appears there.
    void OnFrame(const detail::Frame& f, std::int32_t lengthField) {
        sim_.Trace(TraceEvent{std::chrono::system_clock::now(), id_, Direction::In, f.flag, f.netId, f.serverId,
                              static_cast<std::int32_t>(f.body.size()), lengthField, false});
        if (!IsKnownKind(f.flag)) {
            BadFrame(fmt::format("unknown packet kind {}", f.flag));
            return;
        }
        sim_.Update([&](SimCounters& c) { ++c.framesByKind[f.flag]; });

        if (phase_ == Phase::AwaitSyn) {
            if (f.flag != kind::SYN) {
                BadFrame(fmt::format("first frame is {}, expected SYN", KindName(f.flag)));
                return;
            }
            OnSyn(f);
            return;
        }
        switch (f.flag) {
            case kind::SYN:
                // Shows the newest SYN in the table. The ids used for sending and the phase stay
                // as the first SYN set them, and no second reply goes out.
                sim_.UpdateConnection(id_, [&](ConnectionInfo& c) {
                    c.synNetId = f.netId;
                    c.synServerId = f.serverId;
                });
                sim_.Log(fmt::format("conn {}: SYN again (netId={}), ignored", id_, f.netId));
                break;
            case kind::HEART:
                if (phase_ == Phase::Accepted) EchoHeart(f);
                break;
            case kind::MSG:
                if (phase_ == Phase::Accepted && Opt().echoMessages) {
                    sim_.Update([](SimCounters& c) { ++c.messagesEchoed; });
                    // Uses the message's own server id but this connection's net id, which can
                    // differ from the one the client sent.
                    Queue(detail::BuildFrame(kind::MSG, netId_, f.serverId, f.body), kind::MSG, netId_, f.serverId,
                          static_cast<std::int32_t>(f.body.size()), lengthField, false);
                }
                break;
            default:
                break;  // gateway-to-client kinds coming back: nothing to do
        }
    }

    // Settles the net id, records the SYN and answers it. The table and counters are updated
    // before SendFrame(), so whoever sees the reply can already see it counted.
    void OnSyn(const detail::Frame& f) {
        serverId_ = f.serverId;
        auto& sc = *scenario_;
        const auto& o = sc.options;
        {
            // The client's id wins unless freshNetId is set, then the fixed id from the options,
            // then the counter. A SYN with 42 keeps 42 by default; one with 0 and no fixed id gets
            // the next number, starting at 1.
            std::lock_guard lk(sim_.mu);
            if (f.netId != 0 && !o.freshNetId)
                netId_ = f.netId;
            else if (o.netId)
                netId_ = *o.netId;
            else
                netId_ = sim_.nextNetId++;
        }
        sim_.UpdateConnection(id_, [&](ConnectionInfo& c) {
            c.synSeen = true;
            c.synNetId = f.netId;
            c.synServerId = f.serverId;
        });

        // No reply is recorded and handshakesAnswered does not rise. Later frames are still read,
        // traced and counted, but not answered.
        if (o.scenario == Scenario::Silent) {
            phase_ = Phase::Silent;
            sim_.Log(fmt::format("conn {}: SYN netId={} serverId={}, staying silent", id_, f.netId, f.serverId));
            return;
        }
        std::uint8_t reply = kind::ACK;
        // With refuseCount 2, the first two SYNs under these options get refuseWith and the third
        // gets ACK. A negative count refuses without limit.
        if (o.scenario == Scenario::Refuse && (o.refuseCount < 0 || sc.refused < o.refuseCount)) {
            ++sc.refused;
            reply = o.refuseWith;
        }
        // Follows the reply that is sent, not the scenario, so an ACK leads to Accepted even under
        // Refuse.
        phase_ = reply == kind::ACK ? Phase::Accepted : Phase::Refused;
        sim_.UpdateConnection(id_, [&](ConnectionInfo& c) {
            c.reply = reply;
            c.netId = netId_;
        });
        sim_.Update([&](SimCounters& c) {
            ++c.handshakesAnswered;
            if (reply == kind::ACK) ++c.handshakesAccepted;
        });
        sim_.Log(fmt::format("conn {}: SYN netId={} serverId={}, reply {} netId={}", id_, f.netId, f.serverId,
                             KindName(reply), netId_));
        SendFrame(reply, {});
        // Comes after the ACK is queued, so whatever the scenario sends stands behind it in the
        // outbox.
        if (phase_ == Phase::Accepted) ArmAfter();
    }

    // Prepares the scenario's action for the first afterCount accepted connections; with 1, the
    // second connection behaves normally. The tally rises when the action is armed, so a
    // connection that closes during the delay has used up its place.
    void ArmAfter() {
        auto& sc = *scenario_;
        const auto& o = sc.options;
        if (o.scenario == Scenario::Accept || o.scenario == Scenario::Refuse || o.scenario == Scenario::Silent) return;
        if (o.afterCount >= 0 && sc.afterApplied >= o.afterCount) return;
        ++sc.afterApplied;
        if (o.afterSeconds <= 0.0) {
            // No delay: act before anything else the client sends is looked at.
            After();
            return;
        }
        auto self = shared_from_this();
        afterTimer_.expires_after(Seconds(o.afterSeconds));
        afterTimer_.async_wait([this, self](const asio::error_code& ec) {
            if (!ec && !closed_) After();
        });
    }

    // Carries out the scenario's action, once per connection at most. Sending scenarios add one
    // frame; the heartbeat and reading scenarios merely change a mode that later frames run into.
    void After() {
        const auto& o = Opt();
        sim_.Log(fmt::format("conn {}: scenario {} now", id_, ScenarioName(o.scenario)));
        switch (o.scenario) {
            case Scenario::Drop:
                // Whole frames only: what is queued (the ACK, split segments) goes out first.
                CloseWhenFlushed("dropped by the drop scenario");
                break;
            case Scenario::SendClose:
                SendFrame(kind::CLOSE, {});
                break;
            case Scenario::SendNoInnerServer:
                SendFrame(kind::NO_INNER_SERVER, {});
                break;
            case Scenario::SendNoGateConnect:
                SendFrame(kind::NO_GATE_CONNECT, {});
                break;
            case Scenario::ShortLength: {
                // The length field claims 12 bytes, one short of a header; exactly 12 follow.
                auto bytes = detail::BuildRawFrame(kHeadLen - 1, kind::MSG, netId_, serverId_, 0);
                // The raw frame has 4 + 13 = 17 bytes; cutting it to 4 + 12 = 16 makes the byte
                // count agree with the false length field.
                bytes.resize(4 + static_cast<std::size_t>(kHeadLen - 1));
                Queue(std::move(bytes), kind::MSG, netId_, serverId_, 0, kHeadLen - 1, true);
                break;
            }
            case Scenario::LongLength:
                // The field is one above the largest length allowed, while just a header follows
                // it.
                Queue(detail::BuildRawFrame(kMaxFrameLength + 1, kind::MSG, netId_, serverId_, 0), kind::MSG, netId_,
                      serverId_, 0, kMaxFrameLength + 1, true);
                break;
            case Scenario::ShortHeart:
                // Here the length field, 13 + 2 = 15, matches the bytes sent. The fault lies in
                // the 2-byte body, since a HEART needs at least 4.
                Queue(detail::BuildRawFrame(kHeadLen + 2, kind::HEART, netId_, serverId_, 2), kind::HEART, netId_,
                      serverId_, 2, kHeadLen + 2, true);
                break;
            case Scenario::NoHeartEcho:
                // Echoes already in the outbox still leave; EchoHeart() turns later heartbeats
                // away.
                heartMode_ = HeartMode::Off;
                break;
            case Scenario::SlowHeart:
                heartMode_ = HeartMode::Late;
                break;
            case Scenario::StopReading:
                // Nothing sets this back. Drain() stops after the current frame and no new read is
                // armed, while frames can still be sent.
                reading_ = false;
                break;
            case Scenario::Accept:
            case Scenario::Refuse:
            case Scenario::Silent:
                break;
        }
    }

    // The echo repeats the heartbeat's body and server id. It is built before the wait, because
    // f.body will have been overwritten when a late echo leaves.
    void EchoHeart(const detail::Frame& f) {
        if (heartMode_ == HeartMode::Off) return;
        auto frame = detail::BuildFrame(kind::HEART, netId_, f.serverId, f.body);
        const auto bodyLen = static_cast<std::int32_t>(f.body.size());
        const auto serverId = f.serverId;
        if (heartMode_ == HeartMode::Now) {
            QueueHeart(std::move(frame), serverId, bodyLen);
            return;
        }
        // Several late echoes can be pending: with a 5 s delay and a heartbeat every 2 s, three
        // wait at once. A single shared timer would cancel the earlier ones.
        auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor());
        heartTimers_.push_back(timer);
        timer->expires_after(Seconds(Opt().heartDelaySeconds));
        auto self = shared_from_this();
        timer->async_wait([this, self, timer, frame = std::move(frame), serverId, bodyLen](const asio::error_code& ec) mutable {
            // After Close() has cleared the list this finds nothing to remove.
            std::erase(heartTimers_, timer);
            if (!ec && !closed_) QueueHeart(std::move(frame), serverId, bodyLen);
        });
    }

    // Immediate and late echoes both pass here, so the drop share applies to each. A dropped echo
    // is traced with its dropped mark and skips Queue(), so it uses no jitter draw either.
    void QueueHeart(Bytes frame, std::int32_t serverId, std::int32_t bodyLen) {
        if (DropThisEcho()) {
            sim_.Trace(TraceEvent{std::chrono::system_clock::now(), id_, Direction::Out, kind::HEART, netId_, serverId,
                                  bodyLen, kHeadLen + bodyLen, false, true});
            sim_.Update([](SimCounters& c) { ++c.heartbeatEchoesDropped; });
            sim_.UpdateConnection(id_, [](ConnectionInfo& c) { ++c.heartbeatEchoesDropped; });
            return;
        }
        // Counted before the bytes leave, so whoever sees the echo sees the count.
        sim_.Update([](SimCounters& c) { ++c.heartbeatsEchoed; });
        sim_.UpdateConnection(id_, [](ConnectionInfo& c) { ++c.heartbeatsEchoed; });
        Queue(std::move(frame), kind::HEART, netId_, serverId, bodyLen, kHeadLen + bodyLen, false);
    }

    // 0 and 100 percent are settled without a random number. At 25 percent a draw of 0.24 gives 24
    // and drops the echo, while 0.25 gives 25 and lets it through.
    bool DropThisEcho() {
        const double percent = sim_.Impairment().dropEchoPercent;
        if (percent <= 0.0) return false;
        if (percent >= 100.0) return true;
        return Uniform01(dropRng_) * 100.0 < percent;
    }

    // The one way into the outbox. flag, ids and lengths are for the trace and are not checked
    // against the bytes, which is what lets the malformed scenarios through.
    void Queue(Bytes bytes, std::uint8_t flag, std::int64_t netId, std::int32_t serverId, std::int32_t bodyLen,
               std::int32_t lengthField, bool malformed) {
        if (closed_) return;
        // A total of exactly 64 MiB still fits. The front frame counts in full until its last byte
        // is written.
        if (queued_ + bytes.size() > kMaxQueuedBytes) {
            // A client that sends without reading would otherwise grow this queue without end.
            Close(fmt::format("client is not reading: {} bytes waiting, at most {}", queued_ + bytes.size(),
                              kMaxQueuedBytes));
            return;
        }
        const auto imp = sim_.Impairment();
        const auto now = SteadyClock::now();
        auto due = now + Millis(imp.delayMs);
        if (imp.jitterMs > 0.0) due += Millis(Uniform01(jitterRng_) * imp.jitterMs);
        // If the previous frame is due at 68 ms and this one works out at 62, it is moved to 68.
        // This also holds after the delay has been lowered, so older frames still leave first.
        due = std::max(due, lastDue_);  // a TCP stream never lets a later frame overtake
        lastDue_ = due;
        Outgoing out{std::move(bytes), due,
                     TraceEvent{{}, id_, Direction::Out, flag, netId, serverId, bodyLen, lengthField, malformed, false},
                     false};
        if (due > now || stalled_) MarkDelayed(out);
        queued_ += out.bytes.size();
        outbox_.push_back(std::move(out));
        // With writing_ set, the pending step continues to this frame by itself; a second chain of
        // writes would mix bytes of different frames.
        if (!writing_) WriteNext();
    }

    // Counts a frame once, even when a delay and one or more stalls hold it back.
    void MarkDelayed(Outgoing& out) {
        if (out.delayed) return;
        out.delayed = true;
        sim_.Update([](SimCounters& c) { ++c.framesDelayed; });
        sim_.UpdateConnection(id_, [](ConnectionInfo& c) { ++c.framesDelayed; });
    }

    // Bytes already given to the socket still leave; the handler of that write then parks in
    // WriteNext(). stalled_ and stallBegan_ must be set before PlanStalls(), which derives the end
    // from them.
    void BeginStall() {
        const auto imp = sim_.Impairment();
        stalled_ = true;
        stallBegan_ = SteadyClock::now();
        sim_.Update([](SimCounters& c) { ++c.stallsBegun; });
        sim_.UpdateConnection(id_, [](ConnectionInfo& c) { ++c.stallsBegun; });
        sim_.Log(fmt::format("conn {}: stall for {} s, {} frames waiting", id_, imp.stallSeconds, outbox_.size()));
        for (auto& out : outbox_) MarkDelayed(out);
        PlanStalls();  // arms the end
    }

    // stalled_ is cleared first, otherwise PlanStalls() would plan another end instead of the next
    // beginning. Writing is resumed only if WriteNext() had parked, since otherwise a write or
    // timer may still be under way.
    void EndStall() {
        stalled_ = false;
        sim_.Log(fmt::format("conn {}: stall over, {} frames waiting", id_, outbox_.size()));
        PlanStalls();  // arms the next one
        if (parkedOnStall_) {
            parkedOnStall_ = false;
            WriteNext();
        }
    }

    // An idle outbox means closing now. Otherwise the reason waits for WriteNext() to find the
    // outbox empty, which includes frames held by delays, split gaps or a stall.
    void CloseWhenFlushed(std::string reason) {
        if (!writing_) {
            Close(reason);
            return;
        }
        closeWhenFlushed_ = std::move(reason);
    }

    // Performs one step for the front frame and leaves one thing pending: a timer, a write or the
    // parked mark. That is what keeps writes from overlapping and frames in order.
    void WriteNext() {
        if (closed_) return;
        if (outbox_.empty()) {
            writing_ = false;
            if (closeWhenFlushed_) Close(*closeWhenFlushed_);
            return;
        }
        writing_ = true;
        if (stalled_) {
            parkedOnStall_ = true;  // EndStall() goes on from here
            return;
        }
        auto& front = outbox_.front();
        auto self = shared_from_this();
        // Stalls can hold a frame at any step, but the due time and the trace concern its start
        // alone.
        if (sent_ == 0) {
            if (front.due > SteadyClock::now()) {
                writeTimer_.expires_at(front.due);
                writeTimer_.async_wait([this, self](const asio::error_code& wec) {
                    if (!wec) WriteNext();
                });
                return;
            }
            if (!front.traced) {
                front.traced = true;
                front.trace.time = std::chrono::system_clock::now();
                sim_.Trace(front.trace);
                sim_.Update([](SimCounters& c) { ++c.framesSent; });
            }
        }
        const std::size_t split = Opt().splitBytes;
        const std::size_t left = front.bytes.size() - sent_;
        // sent_ advances by what was really written, which may be less than was offered, and the
        // next step continues from there.
        auto onWritten = [this, self](const asio::error_code& ec, std::size_t written) {
            if (closed_) return;
            if (ec) {
                Close(fmt::format("write failed: {}", ec.message()));
                return;
            }
            sent_ += written;
            if (sent_ == outbox_.front().bytes.size()) {
                queued_ -= sent_;
                outbox_.pop_front();
                sent_ = 0;
            }
            // An empty outbox goes straight to WriteNext(), which clears writing_ and carries out
            // a postponed close. Otherwise the split gap follows, also between two frames.
            if (Opt().splitBytes == 0 || outbox_.empty()) {
                WriteNext();
                return;
            }
            writeTimer_.expires_after(Seconds(Opt().splitDelaySeconds));
            writeTimer_.async_wait([this, self](const asio::error_code& wec) {
                if (!wec) WriteNext();
            });
        };
        // With splitBytes 8 a 17-byte frame leaves as 8, 8 and 1. The buffer stays in place
        // meanwhile: push_back on a deque does not move its elements, and the handler's self keeps
        // the outbox alive.
        if (split != 0) {
            asio::async_write(socket_, asio::buffer(front.bytes.data() + sent_, std::min(split, left)),
                              std::move(onWritten));
        } else {
            // Whole frames go out in as many pieces as the socket takes, so a stall that begins
            // while a large frame is leaving holds the rest of it.
            socket_.async_write_some(asio::buffer(front.bytes.data() + sent_, left), std::move(onWritten));
        }
    }

    enum class HeartMode { Now, Late, Off };

    GatewaySim::Impl& sim_;
    tcp::socket socket_;
    asio::steady_timer afterTimer_;
    asio::steady_timer writeTimer_;  // split gaps and frame delays
    asio::steady_timer stallTimer_;
    // Timers of late echoes not yet due, listed so that Close() can cancel them.
    std::vector<std::shared_ptr<asio::steady_timer>> heartTimers_;
    const std::uint64_t id_;
    const std::shared_ptr<ScenarioState> scenario_;

    Phase phase_ = Phase::AwaitSyn;
    HeartMode heartMode_ = HeartMode::Now;
    bool reading_ = true;
    bool closed_ = false;
    std::int64_t netId_ = 0;
    std::int32_t serverId_ = 0;

    // Link impairment.
    std::mt19937_64 dropRng_;
    std::mt19937_64 jitterRng_;
    SteadyClock::time_point born_;     // TCP accept
    SteadyClock::time_point lastDue_;  // departure time of the frame queued last
    SteadyClock::time_point stallBegan_;
    bool stalled_ = false;
    bool parkedOnStall_ = false;  // WriteNext() waits for the stall to end
    std::uint64_t stallGen_ = 0;  // a stall timer handler from an older plan does nothing

    std::array<std::uint8_t, 64 * 1024> chunk_{};
    // Bytes received but not yet cut into frames, beginning at a frame boundary between calls of
    // Drain().
    Bytes inbox_;
    Bytes scratch_;  // body of the frame being handled
    std::deque<Outgoing> outbox_;
    std::size_t sent_ = 0;    // bytes of outbox_.front() already written
    std::size_t queued_ = 0;  // bytes in outbox_
    static constexpr std::size_t kMaxQueuedBytes = 64u << 20;
    // True from the first step for a queued frame until WriteNext() finds the outbox empty,
    // including the waits in between.
    bool writing_ = false;
    std::optional<std::string> closeWhenFlushed_;  // set: close once the outbox is empty
};

// Arms one accept; the handler sets up the session and arms the next. The acceptor and the retry
// timer must exist before the first call.
void GatewaySim::Impl::Accept() {
    acceptor->async_accept([this](const asio::error_code& ec, tcp::socket socket) {
        // This is how the loop ends when Stop() closes the acceptor.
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
        // The peer may be gone already, so a failure here is shown as "?" and does not throw.
        asio::error_code pec;
        const auto peer = socket.remote_endpoint(pec);
        std::uint64_t id = 0;
        std::uint64_t connSeed = 0;
        std::shared_ptr<ScenarioState> sc;
        {
            // Id, seed and scenario are taken under one lock, so a concurrent SetOptions() applies
            // to this connection as a whole or not at all.
            std::lock_guard lk(mu);
            id = nextConnection++;
            connSeed = seed;
            sc = scenario;
            ++counters.connectionsAccepted;
            ConnectionInfo info;
            info.id = id;
            counters.connections.push_back(std::move(info));
            // The oldest entry goes first, which keeps the remaining ids consecutive for
            // UpdateConnection(). A connection may still be open when its entry goes; its later
            // updates are then ignored.
            if (counters.connections.size() > kMaxConnectionInfo)
                counters.connections.erase(counters.connections.begin());
        }
        changed.notify_all();
        Log(fmt::format("conn {} from {} opened (scenario {})", id, pec ? std::string("?") : EndpointText(peer),
                        ScenarioName(sc->options.scenario)));
        auto session = std::make_shared<Session>(*this, std::move(socket), id, std::move(sc), connSeed);
        // Entered before Begin(), so a later Close() finds its entry to erase.
        sessions[id] = session;
        session->Begin();
        Accept();
    });
}

void GatewaySim::Impl::CloseAll(const std::string& reason) {
    // Close() erases from sessions, which would invalidate the iterator of a loop over the map
    // itself.
    auto copy = sessions;
    for (auto& [id, s] : copy) s->Close(reason);
}

// ---- GatewaySim -----------------------------------------------------------------------------

GatewaySim::GatewaySim(SimOptions options) : impl_(std::make_shared<Impl>()) {
    // A random seed is kept as well, so Seed() can report it and the same drops and jitter draws
    // can be repeated.
    impl_->seed = options.seed ? *options.seed : RandomSeed();
    impl_->options = options;
    impl_->scenario = std::make_shared<ScenarioState>(ScenarioState{std::move(options)});
}

GatewaySim::~GatewaySim() { Stop(); }

void GatewaySim::SetTrace(TraceFunc fn) {
    std::lock_guard lk(impl_->lifecycle);
    assert(!Running() && "set the trace callback before Start()");
    impl_->trace = std::move(fn);
}

void GatewaySim::SetLog(LogFunc fn) {
    std::lock_guard lk(impl_->lifecycle);
    assert(!Running() && "set the log callback before Start()");
    impl_->log = std::move(fn);
}

// Returns the address listened on, or the existing one when already running. Validation, resolving
// and binding throw std::runtime_error before any shared state is changed, so a failed start
// leaves the simulator stopped.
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
        // Only the first address is used, even if the host name resolves to several.
        bindTo = results.begin()->endpoint();
    }
    auto acceptor = std::make_unique<tcp::acceptor>(*io);
    try {
        acceptor->open(bindTo.protocol());
        // On POSIX systems this allows a restart on the same port while old connections are still
        // in TIME_WAIT.
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        acceptor->bind(bindTo);
        acceptor->listen(asio::socket_base::max_listen_connections);
    } catch (const std::system_error& e) {
        throw std::runtime_error(fmt::format("cannot listen on {}: {}", EndpointText(bindTo), e.what()));
    }
    // With port 0 the system chooses the port, so the real one has to be read back.
    const auto bound = acceptor->local_endpoint();
    m.acceptor = std::move(acceptor);
    m.acceptRetry = std::make_unique<asio::steady_timer>(*io);
    // Must come before the thread starts: with no work pending, run() would return at once and end
    // the thread.
    m.Accept();
    {
        std::lock_guard lk(m.mu);
        m.port = bound.port();
        m.endpoint = EndpointText(bound);
        m.io = io;
        // Set before the thread starts, so a callback from its first handlers is not turned away
        // by Post().
        m.running = true;
    }
    m.thread = std::thread([&m, io] {
        // A fault in one handler must not take the gateway down: report it and carry on.
        for (;;) {
            try {
                // Returns normally once Stop() has stopped the context. After an exception run()
                // may be called again without a restart.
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

// Waits for the simulator's thread, so it must not be called from a callback running there. A
// second call finds running false and returns.
void GatewaySim::Stop() {
    auto& m = *impl_;
    std::lock_guard life(m.lifecycle);
    std::shared_ptr<asio::io_context> io;
    {
        std::lock_guard lk(m.mu);
        if (!m.running) return;
        io = m.io;
    }
    // Acceptor, timers and sessions are used without a lock on the simulator's thread, so they are
    // closed there too. The context is stopped last, after the sessions have logged and counted
    // their end.
    asio::post(*io, [&m, io] {
        asio::error_code ec;
        m.acceptor->close(ec);
        m.acceptRetry->cancel();
        m.CloseAll("simulator stopped");
        io->stop();
    });
    m.thread.join();
    // With the thread joined, these can be changed from here. The timer and the acceptor have to
    // go before the context they were created on.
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

// Checks first, so invalid options change nothing. The new ScenarioState starts its tallies at 0
// and applies to connections accepted from now on.
void GatewaySim::SetOptions(const SimOptions& options) {
    if (auto err = Validate(options); !err.empty()) throw std::invalid_argument(err);
    auto& m = *impl_;
    {
        std::lock_guard lk(m.mu);
        SimOptions next = options;
        // The socket is already bound, so a running simulator keeps its host and port whatever the
        // caller passes.
        if (m.running) {
            next.host = m.options.host;
            next.port = m.options.port;
        }
        // A new seed reaches connections accepted later, as open ones have their generators
        // already. Without one, the current seed stays.
        if (next.seed) m.seed = *next.seed;
        m.options = next;
        m.scenario = std::make_shared<ScenarioState>(ScenarioState{std::move(next)});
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

// Returns true as soon as pred holds and false if it still does not at the timeout. pred runs with
// mu held, so it must use its argument and not call Counters() or other methods that lock mu.
bool GatewaySim::WaitFor(const std::function<bool(const SimCounters&)>& pred,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->changed.wait_for(lk, timeout, [&] { return pred(impl_->counters); });
}

// Returns before the frame is sent. An id that is unknown or closed by then is ignored. The phase
// is not checked, so before the SYN the frame carries 0 for both ids.
void GatewaySim::Send(std::uint64_t connection, std::uint8_t flag, std::vector<std::uint8_t> body) {
    auto& m = *impl_;
    m.Post([&m, connection, flag, body = std::move(body)] {
        auto it = m.sessions.find(connection);
        if (it == m.sessions.end()) return;
        it->second->SendFrame(flag, body);
    });
}

// Reaches connections whose handshake was accepted. The copy is needed because SendFrame() can
// close a session whose queue is full and so erase it from the map.
void GatewaySim::SendToAll(std::uint8_t flag, std::vector<std::uint8_t> body) {
    auto& m = *impl_;
    m.Post([&m, flag, body = std::move(body)] {
        auto copy = m.sessions;
        for (auto& [id, s] : copy)
            if (s->Accepted()) s->SendFrame(flag, body);
    });
}

// Closes at once on the simulator's thread; unlike the drop scenario, it does not wait for queued
// frames to leave.
void GatewaySim::Disconnect(std::uint64_t connection) {
    auto& m = *impl_;
    m.Post([&m, connection] {
        auto it = m.sessions.find(connection);
        if (it == m.sessions.end()) return;
        auto s = it->second;
        s->Close("disconnected by the simulator");
    });
}

}  // namespace gcsim
