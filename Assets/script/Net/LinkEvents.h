#pragma once
// What the gateway link reports as it goes: its states, its drops and its heartbeats. The channel
// and the socket report to LinkEvents::Sink() from any thread; whoever keeps or shows the link's
// story subscribes once at start-up, before a link is made. With no subscriber the reports go
// nowhere, so the channel and the socket work (and are tested) alone.
#include <cstdint>
#include <optional>
#include <string>

#include "Assets/script/Net/TcpInfo.h"

namespace Base::Net {

enum class LinkState { Idle, Connecting, Connected, Reconnecting, GaveUp, Closed };

enum class HeartbeatOutcome {
    Answered,  // echo of the awaited heart id within the slow-echo threshold
    Late,      // echo of the awaited heart id, slower than the threshold (also a round trip)
    TimedOut,  // no echo within the wait
    Stale,     // an echo of a heart id that was no longer awaited (timed out or taken over)
    Duplicate, // a further echo of a heart id that was already answered
};

class LinkEvents {
public:
    virtual ~LinkEvents() = default;

    // A new state, the attempt number (connecting, reconnecting; 0 otherwise), and why (a
    // failure's reason; may be empty).
    virtual void OnState(LinkState state, int32_t attempt, std::string cause) = 0;
    // A connected link was lost for `cause`; it moves on to `next` (reconnecting or closed).
    virtual void OnDrop(std::string cause, LinkState next) = 0;
    // A heartbeat's outcome, its heart id and the round trip (answered and late; else 0).
    virtual void OnHeartbeat(HeartbeatOutcome outcome, int32_t heartId, double ms) = 0;
    // With each answered heartbeat, before its OnHeartbeat: whether its round trip came from the
    // kernel's stamps, TCP's view of the connection then, and the gateway's share of the trip.
    virtual void OnHeartbeatStamps(bool stamped, std::optional<TcpInfoSample> tcp, std::optional<double> serverMs) = 0;
    // The client's own delay in milliseconds: from the kernel's receive stamp of an answered
    // echo to the moment the main thread ran the item posted for it (how long a stalled frame
    // loop kept the link's news from the game). Main thread. Optional for subscribers.
    virtual void OnClientDelay(double ms) { (void)ms; }

    // The one subscriber (nullptr: none). It must outlive every link.
    static void Subscribe(LinkEvents* subscriber);
    // The subscriber, or a sink that drops everything.
    static LinkEvents& Sink();
};

}  // namespace Base::Net
