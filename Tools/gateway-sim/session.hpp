#pragma once
// One accepted connection: its frame I/O (connection.cpp), what its scenario does after the
// handshake (scenarios.cpp) and the impairment of what it sends (impairment.cpp). Lives on the
// simulator's thread; GatewaySim::Impl::sessions owns it while it is open.
#include <asio.hpp>

#include <array>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Tools/gateway-sim/frame_io.hpp"
#include "Tools/gateway-sim/impairment.hpp"
#include "Tools/gateway-sim/server.hpp"

namespace gcsim::detail {

using Bytes = std::vector<std::uint8_t>;

enum class Phase { AwaitSyn, Accepted, Refused, Silent };

// A frame waiting to leave: its bytes, its departure time and the trace event shown when it leaves.
struct Outgoing {
    Bytes bytes;
    SteadyClock::time_point due;
    TraceEvent trace;
    bool delayed = false;  // counted in framesDelayed
    bool traced = false;
};

class Session : public std::enable_shared_from_this<Session> {
public:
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

    // Starts reading (connection.cpp).
    void Begin();

    // Stall plan after a change of options: a stall under way ends at its new length (at once
    // when that has passed or stalls are off); the next one begins at the next multiple of the
    // period in the connection's life (impairment.cpp).
    void PlanStalls();

    // Ends the connection and says why (connection.cpp, like SendFrame).
    void Close(const std::string& reason);

    // Sends a well-formed frame with this connection's net id and the SYN's server id.
    void SendFrame(std::uint8_t flag, std::span<const std::uint8_t> body);

private:
    const SimOptions& Opt() const { return scenario_->options; }

    // Frame I/O (connection.cpp).
    void Read();
    void Drain();
    void BadFrame(const std::string& why);
    void OnFrame(const detail::Frame& f, std::int32_t lengthField);
    void EchoHeart(const detail::Frame& f);
    void QueueHeart(Bytes frame, std::int32_t serverId, std::int32_t bodyLen);
    void Queue(Bytes bytes, std::uint8_t flag, std::int64_t netId, std::int32_t serverId, std::int32_t bodyLen,
               std::int32_t lengthField, bool malformed);
    void CloseWhenFlushed(std::string reason);
    void WriteNext();

    // The scenario (scenarios.cpp): the handshake's answer, and what comes after it.
    void OnSyn(const detail::Frame& f);
    void ArmAfter();
    void After();

    // Impairment (impairment.cpp).
    bool DropThisEcho();
    void MarkDelayed(Outgoing& out);
    void BeginStall();
    void EndStall();

    enum class HeartMode { Now, Late, Off, Twice };  // Twice: each echo sent again right behind it

    GatewaySim::Impl& sim_;
    tcp::socket socket_;
    asio::steady_timer afterTimer_;
    asio::steady_timer writeTimer_;  // split gaps and frame delays
    asio::steady_timer stallTimer_;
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
    Bytes inbox_;
    Bytes scratch_;  // body of the frame being handled
    std::deque<Outgoing> outbox_;
    std::size_t sent_ = 0;    // bytes of outbox_.front() already written
    std::size_t queued_ = 0;  // bytes in outbox_
    static constexpr std::size_t kMaxQueuedBytes = 64u << 20;
    bool writing_ = false;
    std::optional<std::string> closeWhenFlushed_;  // set: close once the outbox is empty
};

}  // namespace gcsim::detail
