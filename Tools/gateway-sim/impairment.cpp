// The impairment scheduler of each connection: stalls planned over its life, heartbeat echoes
// dropped at random, and frames counted as delayed; and the words that describe an impairment.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "Tools/gateway-sim/session.hpp"

namespace gcsim {

// Turns the impairment figures into text and into each connection's stall timing. Stalls run as a
// loop on stallTimer_: PlanStalls arms a start, BeginStall marks the connection stalled and calls
// PlanStalls to arm the end, and EndStall clears the mark and calls it again for the next start.
// PlanStalls reads the current figures each time, so calling it after an options change replaces
// the old plan.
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

namespace detail {

// Each call takes a new stallGen_, and a handler acts only if its number is still current. Moving
// the expiry cancels a pending wait, but a handler already queued would still arrive without an
// error.
void Session::PlanStalls() {
    if (closed_) return;
    const auto imp = sim_.Impairment();
    const auto now = SteadyClock::now();
    const auto gen = ++stallGen_;
    auto self = shared_from_this();
    if (stalled_) {
        // Measured from the stall's start, so new figures apply to a running stall: cut from 10 s
        // to 4 s when 6 s in, it ends at once.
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
    if (!imp.Stalls()) {
        stallTimer_.cancel();
        return;
    }
    const auto period = Seconds(imp.stallEverySeconds);
    // Starts fall on multiples of the period since born_: with a period of 30 s and 70 s lived,
    // periods is 2 and the next start is at 90 s.
    const auto periods = (now - born_) / period;  // whole periods lived so far
    stallTimer_.expires_at(born_ + (periods + 1) * period);
    stallTimer_.async_wait([this, self, gen](const asio::error_code& ec) {
        if (!ec && !closed_ && gen == stallGen_) BeginStall();
    });
}

bool Session::DropThisEcho() {
    const double percent = sim_.Impairment().dropEchoPercent;
    if (percent <= 0.0) return false;
    // Neither end of the range draws from dropRng_. In between, at 25 percent a draw of 0.2 drops
    // the echo and 0.25 keeps it.
    if (percent >= 100.0) return true;
    return Uniform01(dropRng_) * 100.0 < percent;
}

void Session::MarkDelayed(Outgoing& out) {
    // The flag makes each frame count once, however many causes delay it.
    if (out.delayed) return;
    out.delayed = true;
    sim_.Update([](SimCounters& c) { ++c.framesDelayed; });
    sim_.UpdateConnection(id_, [](ConnectionInfo& c) { ++c.framesDelayed; });
}

void Session::BeginStall() {
    const auto imp = sim_.Impairment();
    stalled_ = true;
    stallBegan_ = SteadyClock::now();
    sim_.Update([](SimCounters& c) { ++c.stallsBegun; });
    sim_.UpdateConnection(id_, [](ConnectionInfo& c) { ++c.stallsBegun; });
    sim_.Log(fmt::format("conn {}: stall for {} s, {} frames waiting", id_, imp.stallSeconds, outbox_.size()));
    for (auto& out : outbox_) MarkDelayed(out);
    PlanStalls();  // arms the end
}

void Session::EndStall() {
    // Must precede PlanStalls: with the flag still set, an overdue stall would call EndStall again
    // without end.
    stalled_ = false;
    sim_.Log(fmt::format("conn {}: stall over, {} frames waiting", id_, outbox_.size()));
    PlanStalls();  // arms the next one
    if (parkedOnStall_) {
        parkedOnStall_ = false;
        WriteNext();
    }
}

}  // namespace detail

}  // namespace gcsim
