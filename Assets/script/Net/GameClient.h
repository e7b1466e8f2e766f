#pragma once
// The process-wide facade to the gateway: at most one channel, replaced on every connect request.
// Main thread only.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "Assets/script/Net/Kcp/KcpChannel.h"
#include "Engine/runtime/task.hpp"

namespace Base::Net {

class GameClient {
public:
    GameClient() = default;

    // The one client of the process.
    static GameClient Singleton;

    static constexpr int32_t OnReviceMessage = 103;  // spelled so; unused

    // Closes the current channel, then connects a new one for serverId. True when it connected,
    // false when it gave up or was closed (the channel is then forgotten, unless a newer request
    // replaced it already). reconnectCount has no effect: retries are the channel's fixed policy.
    // Fails only with an unexpected error of the channel. The client must outlive the task.
    [[nodiscard]] eng::Task<bool> Connect(std::string ip, int32_t port, int32_t serverId, int32_t reconnectCount = 2);
    // Closes and forgets the current channel, if any.
    void Close();
    // A forced heartbeat when the current channel is open and not connecting; else done at once.
    [[nodiscard]] eng::Task<void> CheckNetAsync();
    void Update(float maxTime = DISPATCH_MAX_TIME);
    // A current channel that is not closed (also while it connects, reconnects or gave up).
    bool IsConnected() const;
    // A current channel whose IsConnecting() is true.
    bool IsConnecting() const;

    // Sends buffer as one MSG packet through the current channel; nothing without one.
    void Output(std::span<const uint8_t> buffer);
    // The listener of the link's message bodies (see KcpChannel::SetMessageListener), given to
    // the current channel and to every one a later Connect makes; an empty one removes it.
    void SetMessageListener(KcpChannel::MessageListener listener);
    // The current channel (none before a connect, and after Close or a failed request).
    std::shared_ptr<KcpChannel> CurrentChannel() const { return channel; }

private:
    static constexpr float DISPATCH_MAX_TIME = 0.5f;

    std::shared_ptr<KcpChannel> channel;
    KcpChannel::MessageListener listener;
};

}  // namespace Base::Net
