#pragma once
// A scripted gateway for the console's tests and demo mode: a TCP server that speaks the
// gateway's framed protocol (SYN/ACK handshake, heartbeat echo, MSG echo, close notices) and can
// misbehave on purpose (refuse, stay silent, drop, send malformed frames, echo late, stop reading).
//
// A GatewaySim runs on its own asio io_context and its own thread, never on the client's I/O
// thread, so a client under test and the simulator never share a thread. Every public member may
// be called from any thread. The trace and log callbacks run on the simulator's thread; they may
// call Send(), SendToAll(), Disconnect(), Counters() and SetOptions(), but not Start(), Stop() or
// WaitFor().
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gcsim {

// Packet kind codes of the protocol (the same bytes as NetPackageFlag).
namespace kind {
inline constexpr std::uint8_t SYN = 16;
inline constexpr std::uint8_t ACK = 31;
inline constexpr std::uint8_t HEART = 39;
inline constexpr std::uint8_t CLOSE = 68;
inline constexpr std::uint8_t NO_INNER_SERVER = 88;
inline constexpr std::uint8_t PING = 98;
inline constexpr std::uint8_t NO_GATE_CONNECT = 99;
inline constexpr std::uint8_t MSG = 111;
}  // namespace kind

inline constexpr std::int32_t kHeadLen = 13;              // flag, net id, inner server id
inline constexpr std::int32_t kMaxFrameLength = 5242880;  // largest accepted length field

// What a connection meets. Refuse and Silent decide the handshake; the kinds after them act
// `afterSeconds` after the ACK (at once for 0), on the first `afterCount` accepted connections.
// A refused connection, and one that got a notice, stays open until the client closes it.
// Each one has its row in Scenarios(), in this order: its name and its line of --help.
enum class Scenario {
    Accept,             // echo heartbeats and messages, nothing else
    Refuse,             // answer SYN with `refuseWith` instead of ACK (first `refuseCount`)
    Silent,             // accept TCP, read everything, never send a byte
    Drop,               // close the TCP connection (after what is queued has gone out)
    SendClose,          // send a CLOSE frame and keep serving
    SendNoInnerServer,  // send a NO_INNER_SERVER frame and keep serving
    SendNoGateConnect,  // send a NO_GATE_CONNECT frame and keep serving
    ShortLength,        // send a frame whose length field is 12 (below the header size)
    LongLength,         // send a length field of kMaxFrameLength + 1
    ShortHeart,         // send a HEART frame with a 2-byte body
    NoHeartEcho,        // stop echoing heartbeats
    SlowHeart,          // echo heartbeats `heartDelaySeconds` late
    DuplicateHeart,     // echo every heartbeat twice, the second right behind the first
    StopReading,        // stop reading from the socket (the client's writes pile up)
};

// One scenario as the command line knows it.
struct ScenarioInfo {
    Scenario scenario;
    std::string_view name;  // "accept", "refuse", "send-close", ...
    std::string_view help;  // what a connection meets, one line of --help
};

// Every scenario, in the order of the enumeration: the one list of them, which the parser,
// --help (and so the man page) and the check of the README's list read. Any thread.
std::span<const ScenarioInfo> Scenarios();

// Command-line name of a scenario ("accept", "refuse", "send-close", ...).
std::string_view ScenarioName(Scenario s);
std::optional<Scenario> ParseScenario(std::string_view name);
// A packet kind by protocol name ("NO_INNER_SERVER", "CLOSE", ...) or decimal code 0..255.
std::optional<std::uint8_t> ParseKind(std::string_view text);
// Protocol name of a code ("ACK"), or its decimal digits for codes outside the protocol.
std::string KindName(std::uint8_t code);

// Everything the command line can set. Defaults give a well-behaved gateway on a free loopback
// port.
struct SimOptions {
    std::string host = "127.0.0.1";  // literal address or name to listen on
    std::uint16_t port = 0;          // 0 = a free port, see GatewaySim::Start()

    Scenario scenario = Scenario::Accept;

    // Refuse: the kind of the reply to SYN (any code; NO_INNER_SERVER, CLOSE and NO_GATE_CONNECT
    // are the gateway's refusals) and how many SYNs get it before the rest get ACK; < 0 = all.
    std::uint8_t refuseWith = kind::NO_INNER_SERVER;
    int refuseCount = -1;

    // Timed scenarios: seconds from the ACK (fractions allowed, >= 0), and on how many accepted
    // connections; < 0 = every connection.
    double afterSeconds = 0.0;
    int afterCount = -1;
    double heartDelaySeconds = 1.0;  // SlowHeart: delay of each echo

    // Net ids: a SYN that carries a non-zero id gets that id back (a resumed link) unless
    // freshNetId; otherwise `netId` when set, else a counter of this simulator starting at 1.
    std::optional<std::int64_t> netId;
    bool freshNetId = false;

    bool echoMessages = true;  // MSG frames go back to their sender

    // Split delivery: every outgoing frame leaves in segments of `splitBytes` bytes with
    // `splitDelaySeconds` between them; 0 = whole frames.
    std::size_t splitBytes = 0;
    double splitDelaySeconds = 0.05;

    bool trace = false;  // the command line prints one line per frame (see FormatTrace)

    // Link impairment. Unlike the scenario fields above, these apply to every open connection:
    // SetOptions() changes them for the frames queued after the call.
    //
    // Every outgoing frame (the handshake reply included) is held `delayMs` plus a uniform
    // random 0..`jitterMs` milliseconds; frames of one connection never overtake each other, so a
    // frame leaves at max(the previous frame's departure, queued + delay + jitter).
    double delayMs = 0.0;
    double jitterMs = 0.0;
    // Share of heartbeat echoes not sent at all, 0..100 (fractions allowed).
    double dropEchoPercent = 0.0;
    // Stalls: no byte leaves for `stallSeconds`, beginning every `stallEverySeconds` of a
    // connection's life (counted from its TCP accept: stalls begin at M, 2M, 3M, ...), on every
    // connection. Frames due during a stall leave when it ends, in order; reading goes on.
    // 0 = no stalls; when stallSeconds > 0, stallEverySeconds must be greater than it.
    double stallSeconds = 0.0;
    double stallEverySeconds = 0.0;
    // Seed of the random choices (jitter, drops); unset = a random one, see GatewaySim::Seed().
    // Each connection draws from its own generators, seeded from this seed and its id, so a run
    // with the same seed and the same traffic makes the same choices. A new seed applies to
    // connections accepted after the change.
    std::optional<std::uint64_t> seed;
};

// "delay 100 ms, jitter 0..20 ms, drop 5% of heartbeat echoes, stall 3 s every 10 s", or
// "no link impairment".
std::string DescribeImpairment(const SimOptions& o);

// Checks ranges; returns an error text, empty when the options are usable.
std::string Validate(const SimOptions& o);

enum class Direction { In, Out };

// One frame read from or written to a client. `malformed` frames are the deliberately broken
// ones the simulator sends (their lengthField is outside the limits, or the body is short).
struct TraceEvent {
    std::chrono::system_clock::time_point time;
    std::uint64_t connection = 0;  // 1-based id of the connection within this simulator
    Direction direction = Direction::In;
    std::uint8_t flag = 0;
    std::int64_t netId = 0;
    std::int32_t serverId = 0;
    std::int32_t bodyLength = 0;
    std::int32_t lengthField = 0;
    bool malformed = false;
    bool dropped = false;  // an outgoing heartbeat echo that the impairment did not send
};

// "HH:MM:SS.mmm conn=3 out ACK netId=5 serverId=0 bodyLen=0" (local time), with " malformed
// lengthField=N" or " dropped" after it when so. An outgoing frame is traced when it leaves (after
// any delay or stall), a dropped echo when it is dropped.
std::string FormatTrace(const TraceEvent& e);

// What the simulator knows about one connection.
struct ConnectionInfo {
    std::uint64_t id = 0;  // 1-based, in accept order
    bool synSeen = false;
    std::int64_t synNetId = 0;     // net id carried by the last SYN
    std::int32_t synServerId = 0;  // inner server id carried by the last SYN
    std::optional<std::uint8_t> reply;  // kind of the handshake reply, when one was sent
    std::int64_t netId = 0;             // the id given in that reply
    std::uint64_t heartbeatsEchoed = 0;
    std::uint64_t heartbeatEchoesDropped = 0;  // by dropEchoPercent
    std::uint64_t stallsBegun = 0;
    std::uint64_t framesDelayed = 0;  // see SimCounters::framesDelayed
    bool open = true;
    std::string closeReason;  // why it ended, when !open
};

// A consistent snapshot of the simulator's counters.
struct SimCounters {
    std::uint64_t connectionsAccepted = 0;  // TCP connections taken
    std::uint64_t connectionsClosed = 0;    // by either side
    std::uint64_t handshakesAnswered = 0;   // SYNs given a reply of any kind
    std::uint64_t handshakesAccepted = 0;   // of those, replied with ACK
    std::uint64_t heartbeatsEchoed = 0;
    std::uint64_t messagesEchoed = 0;
    std::uint64_t badFrames = 0;  // client frames that made the simulator disconnect
    std::array<std::uint64_t, 256> framesByKind{};  // well-formed frames received, by flag
    std::uint64_t framesSent = 0;  // counted as each frame begins to leave
    // Link impairment, over all connections.
    std::uint64_t heartbeatEchoesDropped = 0;
    std::uint64_t stallsBegun = 0;
    // Frames that left later than queued because of the impairment: given a departure time
    // after the moment they were queued (delay, jitter, or waiting behind such a frame), or held
    // by a stall (waiting when it began or queued during it). Each frame counts once.
    std::uint64_t framesDelayed = 0;
    std::vector<ConnectionInfo> connections;  // the most recent ones (up to kMaxConnectionInfo)

    std::uint64_t Received(std::uint8_t flag) const { return framesByKind[flag]; }
    // The most recent connection with a SYN, if any.
    const ConnectionInfo* LastSyn() const;
    const ConnectionInfo* Find(std::uint64_t id) const;
};

inline constexpr std::size_t kMaxConnectionInfo = 4096;

class GatewaySim {
public:
    using TraceFunc = std::function<void(const TraceEvent&)>;
    using LogFunc = std::function<void(std::string_view line)>;

    explicit GatewaySim(SimOptions options = {});
    ~GatewaySim();  // Stop()s
    GatewaySim(const GatewaySim&) = delete;
    GatewaySim& operator=(const GatewaySim&) = delete;

    // Set before Start(). The trace callback gets every frame in and out; the log callback gets
    // connection and disconnection lines ("conn 3 from 127.0.0.1:5000 closed: peer closed").
    void SetTrace(TraceFunc fn);
    void SetLog(LogFunc fn);

    // Binds, listens and starts the thread. Returns the bound endpoint as "HOST:PORT" (IPv6 as
    // "[HOST]:PORT"); port 0 in the options picks a free one. Throws std::runtime_error when the
    // options are invalid or the address cannot be bound. May be called again after Stop().
    std::string Start();
    // Closes the listener and every connection, then joins the thread. Idempotent.
    void Stop();
    bool Running() const;

    std::uint16_t Port() const;  // the bound port, 0 before Start()
    std::string Endpoint() const;

    // New options for connections accepted from now on; the "first K" counts start again from 0.
    // Connections already open keep what they had, except the link impairment (delay, jitter,
    // drops, stalls), which applies to their frames queued after the call as well. host and port
    // are ignored while running. Throws std::invalid_argument when Validate() refuses them.
    void SetOptions(const SimOptions& options);
    SimOptions Options() const;
    // The seed in use: options.seed when set, else one drawn at random when the simulator was
    // made (kept across SetOptions() without a seed and across restarts).
    std::uint64_t Seed() const;

    SimCounters Counters() const;
    // Blocks the caller until pred(counters) holds or the timeout passes; true when it held.
    // Not for a thread that must keep pumping work (the client's main thread): poll Counters().
    bool WaitFor(const std::function<bool(const SimCounters&)>& pred,
                 std::chrono::milliseconds timeout) const;

    // Sends one frame to a connection (the connection's net id and the SYN's server id in the
    // header), or to every connection that has completed its handshake. No effect on unknown or
    // closed connections.
    void Send(std::uint64_t connection, std::uint8_t flag, std::vector<std::uint8_t> body = {});
    void SendToAll(std::uint8_t flag, std::vector<std::uint8_t> body = {});
    // Closes one connection from the gateway's side.
    void Disconnect(std::uint64_t connection);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace gcsim
