// The scenarios: their names (the one table), how the handshake is answered under them, and
// what each does after it.
#include <fmt/format.h>

#include "Tools/gateway-sim/session.hpp"

namespace gcsim {

namespace {

struct ScenarioEntry {
    Scenario scenario;
    std::string_view name;
};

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
    {Scenario::DuplicateHeart, "duplicate-heart"},
    {Scenario::StopReading, "stop-reading"},
};

}  // namespace

std::string_view ScenarioName(Scenario s) {
    for (const auto& e : kScenarios)
        if (e.scenario == s) return e.name;
    return "?";
}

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

    if (o.scenario == Scenario::Silent) {
        phase_ = Phase::Silent;
        sim_.Log(fmt::format("conn {}: SYN netId={} serverId={}, staying silent", id_, f.netId, f.serverId));
        return;
    }
    std::uint8_t reply = kind::ACK;
    if (o.scenario == Scenario::Refuse && (o.refuseCount < 0 || sc.refused < o.refuseCount)) {
        ++sc.refused;
        reply = o.refuseWith;
    }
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
    if (phase_ == Phase::Accepted) ArmAfter();
}

void Session::ArmAfter() {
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
            bytes.resize(4 + static_cast<std::size_t>(kHeadLen - 1));
            Queue(std::move(bytes), kind::MSG, netId_, serverId_, 0, kHeadLen - 1, true);
            break;
        }
        case Scenario::LongLength:
            Queue(detail::BuildRawFrame(kMaxFrameLength + 1, kind::MSG, netId_, serverId_, 0), kind::MSG, netId_,
                  serverId_, 0, kMaxFrameLength + 1, true);
            break;
        case Scenario::ShortHeart:
            Queue(detail::BuildRawFrame(kHeadLen + 2, kind::HEART, netId_, serverId_, 2), kind::HEART, netId_,
                  serverId_, 2, kHeadLen + 2, true);
            break;
        case Scenario::NoHeartEcho:
            heartMode_ = HeartMode::Off;
            break;
        case Scenario::SlowHeart:
            heartMode_ = HeartMode::Late;
            break;
        case Scenario::DuplicateHeart:
            heartMode_ = HeartMode::Twice;
            break;
        case Scenario::StopReading:
            reading_ = false;
            break;
        case Scenario::Accept:
        case Scenario::Refuse:
        case Scenario::Silent:
            break;
    }
}

}  // namespace detail

}  // namespace gcsim
