/*
 * Keeps one process-wide subscriber pointer and gives reporters a sink they can call without a
 * null check.
 */
#include "Assets/script/Net/LinkEvents.h"

#include <atomic>

namespace Base::Net {

namespace {

class Nowhere final : public LinkEvents {
public:
    void OnState(LinkState, int32_t, std::string) override {}
    void OnDrop(std::string, LinkState) override {}
    void OnHeartbeat(HeartbeatOutcome, int32_t, double) override {}
    void OnHeartbeatStamps(bool, std::optional<TcpInfoSample>, std::optional<double>) override {}
};

Nowhere gNowhere;
std::atomic<LinkEvents*> gSubscriber{nullptr};

}  // namespace

void LinkEvents::Subscribe(LinkEvents* subscriber) { gSubscriber.store(subscriber, std::memory_order_release); }

LinkEvents& LinkEvents::Sink() {
    // Pairs with the release store in Subscribe: a thread that sees the pointer also sees the
    // writes made before it was published.
    LinkEvents* s = gSubscriber.load(std::memory_order_acquire);
    return s ? *s : gNowhere;
}

}  // namespace Base::Net
