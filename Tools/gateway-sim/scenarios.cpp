// The scenarios: their names and help lines (the one table), how the handshake is answered under them, and
// what each does after it.
#include <fmt/format.h>

#include "Tools/gateway-sim/session.hpp"

namespace gcsim {

namespace {

// A new scenario: its enumerator, one row here (where the enumeration has it), what it does in
// Session::After(), and its name in README.md's gateway-sim section (a test compares them).
constexpr ScenarioInfo kScenarios[] = {
    {Scenario::Accept, "accept", "ACK, then echo HEART and MSG (default)"},
    {Scenario::Refuse, "refuse", "answer SYN with --refuse-with (first --refuse-count connections, then accept)"},
    {Scenario::Silent, "silent", "accept TCP, never send anything"},
    {Scenario::Drop, "drop", "close the TCP connection --after seconds after the ACK"},
    {Scenario::SendClose, "send-close", "send CLOSE --after seconds after the ACK"},
    {Scenario::SendNoInnerServer, "send-no-inner-server", "send NO_INNER_SERVER --after seconds after the ACK"},
    {Scenario::SendNoGateConnect, "send-no-gate-connect", "send NO_GATE_CONNECT --after seconds after the ACK"},
    {Scenario::ShortLength, "short-length", "send a frame with length field 12 --after seconds after the ACK"},
    {Scenario::LongLength, "long-length", "send a length field of 5242881 --after seconds after the ACK"},
    {Scenario::ShortHeart, "short-heart", "send a HEART frame with a 2-byte body --after seconds after the ACK"},
    {Scenario::NoHeartEcho, "no-heart-echo", "stop echoing heartbeats --after seconds after the ACK"},
    {Scenario::SlowHeart, "slow-heart", "echo heartbeats --heart-delay seconds late, from --after seconds after the ACK"},
    {Scenario::DuplicateHeart, "duplicate-heart", "echo every heartbeat twice, from --after seconds after the ACK"},
    {Scenario::StopReading, "stop-reading", "stop reading from the socket --after seconds after the ACK"},
};

// Rows in the enumeration's order, so that a row can be found by its enumerator.
constexpr bool inEnumOrder() {
    for (std::size_t i = 0; i < std::size(kScenarios); ++i)
        if (static_cast<std::size_t>(kScenarios[i].scenario) != i) return false;
    return true;
}
// ScenarioName() indexes the table by enumerator value, so two swapped rows would give wrong names
// without any error at run time; here they stop the build.
static_assert(inEnumOrder(), "kScenarios: one row per Scenario, in the order of the enumeration");

}  // namespace

std::span<const ScenarioInfo> Scenarios() { return kScenarios; }

// Direct index, no search: Drop has the value 3 and row 3 holds "drop". A value past the table
// gives "?" instead of a read out of bounds.
std::string_view ScenarioName(Scenario s) {
    const auto i = static_cast<std::size_t>(s);
    return i < std::size(kScenarios) ? kScenarios[i].name : "?";
}

// Exact, case-sensitive match against the table's names; an unknown or empty name gives nullopt.
std::optional<Scenario> ParseScenario(std::string_view name) {
    for (const auto& e : kScenarios)
        if (e.name == name) return e.scenario;
    return std::nullopt;
}

namespace detail {

void Session::OnSyn(const detail::Frame& f) {
    serverId_ = f.serverId;
    auto& sc = *scenario_;
    const auto& o = sc.options;
    {
        // The client's own non-zero id wins unless freshNetId is set, then the configured one,
        // then the shared counter: with neither, two SYNs with netId 0 get 1 and 2. The lock must
        // end with this block, because UpdateConnection() below takes the same non-recursive
        // mutex.
        std::lock_guard lk(sim_.mu);
        if (f.netId != 0 && !o.freshNetId)
            netId_ = f.netId;
        else if (o.netId)
            netId_ = *o.netId;
        else
            netId_ = sim_.nextNetId++;
    }
    // Recorded before the Silent return, so that a connection left unanswered still shows its SYN.
    sim_.UpdateConnection(id_, [&](ConnectionInfo& c) {
        c.synSeen = true;
        c.synNetId = f.netId;
        c.synServerId = f.serverId;
    });

    if (o.scenario == Scenario::Silent) {
        phase_ = Phase::Silent;
        sim_.Log(fmt::format("conn {}: SYN netId={} serverId={}, staying silent", id_, f.netId, f.serverId));
        return;
    }
    std::uint8_t reply = kind::ACK;
    // A negative refuseCount refuses every connection. The tally is shared by the connections
    // holding this ScenarioState: with refuseCount 2 the first two SYNs are refused and the third
    // gets an ACK.
    if (o.scenario == Scenario::Refuse && (o.refuseCount < 0 || sc.refused < o.refuseCount)) {
        ++sc.refused;
        reply = o.refuseWith;
    }
    phase_ = reply == kind::ACK ? Phase::Accepted : Phase::Refused;
    // Both updates come before SendFrame(), so the counters already show the answer when the
    // client receives it.
    sim_.UpdateConnection(id_, [&](ConnectionInfo& c) {
        c.reply = reply;
        c.netId = netId_;
    });
    // A separate Update(), since UpdateConnection() skips its callback when the connection has no
    // entry in the list; the totals must count regardless.
    sim_.Update([&](SimCounters& c) {
        ++c.handshakesAnswered;
        if (reply == kind::ACK) ++c.handshakesAccepted;
    });
    sim_.Log(fmt::format("conn {}: SYN netId={} serverId={}, reply {} netId={}", id_, f.netId, f.serverId,
                         KindName(reply), netId_));
    SendFrame(reply, {});
    // Armed after the reply is queued: with no delay After() runs inside this call, and its frames
    // must follow the ACK.
    if (phase_ == Phase::Accepted) ArmAfter();
}

void Session::ArmAfter() {
    auto& sc = *scenario_;
    const auto& o = sc.options;
    if (o.scenario == Scenario::Accept || o.scenario == Scenario::Refuse || o.scenario == Scenario::Silent) return;
    // A negative afterCount means no limit. With afterCount 1 the first accepted connection gets
    // the action and later ones stay plain echo connections.
    if (o.afterCount >= 0 && sc.afterApplied >= o.afterCount) return;
    // Counted when armed, not when the action runs: a connection that closes before its timer
    // fires has still used up one of the afterCount.
    ++sc.afterApplied;
    if (o.afterSeconds <= 0.0) {
        // No delay: act before anything else the client sends is looked at.
        After();
        return;
    }
    // The handler holds a reference, so the session outlives its removal from the sessions map
    // until the handler has run.
    auto self = shared_from_this();
    afterTimer_.expires_after(Seconds(o.afterSeconds));
    afterTimer_.async_wait([this, self](const asio::error_code& ec) {
        // Cancelling a timer does not recall a handler already queued with success, hence the
        // check of closed_ besides the error code.
        if (!ec && !closed_) After();
    });
}

// Carries out the scenario's action once per connection. Some cases send a frame; others only
// change a mode or flag that the frame I/O goes by from then on.
void Session::After() {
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
            // 16 bytes in all: the 4-byte length field and the 12 bytes it claims.
            bytes.resize(4 + static_cast<std::size_t>(kHeadLen - 1));
            Queue(std::move(bytes), kind::MSG, netId_, serverId_, 0, kHeadLen - 1, true);
            break;
        }
        case Scenario::LongLength:
            // One above the largest permitted length. The body length is 0, so the claimed bytes
            // do not follow.
            Queue(detail::BuildRawFrame(kMaxFrameLength + 1, kind::MSG, netId_, serverId_, 0), kind::MSG, netId_,
                  serverId_, 0, kMaxFrameLength + 1, true);
            break;
        case Scenario::ShortHeart:
            // The length field is right here, 13 + 2 = 15; what is malformed is a heartbeat with
            // only 2 bytes of body.
            Queue(detail::BuildRawFrame(kHeadLen + 2, kind::HEART, netId_, serverId_, 2), kind::HEART, netId_,
                  serverId_, 2, kHeadLen + 2, true);
            break;
        case Scenario::NoHeartEcho:
            // The mode starts as Now, so heartbeats before this moment are echoed normally.
            heartMode_ = HeartMode::Off;
            break;
        case Scenario::SlowHeart:
            heartMode_ = HeartMode::Late;
            break;
        case Scenario::DuplicateHeart:
            heartMode_ = HeartMode::Twice;
            break;
        case Scenario::StopReading:
            // Only the flag changes; the socket stays open and nothing is cancelled here.
            reading_ = false;
            break;
        // ArmAfter() returns early for these three. They are listed instead of a default so that
        // compilers can warn about an enumerator without a case.
        case Scenario::Accept:
        case Scenario::Refuse:
        case Scenario::Silent:
            break;
    }
}

}  // namespace detail

}  // namespace gcsim
