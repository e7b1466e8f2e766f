/*
 * Forwards calls to one replaceable channel and does nothing without one; the listener is stored
 * apart, so it carries over to later channels.
 */
#include "Assets/script/Net/GameClient.h"

#include "Engine/core/clock.hpp"

namespace Base::Net {

GameClient GameClient::Singleton;

eng::Task<bool> GameClient::Connect(std::string ip, int32_t port, int32_t serverId, int32_t /*reconnectCount*/) {
    Close();
    auto created = std::make_shared<KcpChannel>(serverId);
    if (listener) created->SetMessageListener(listener);
    // Set before the await, so Update, Output and Close reach the channel while it is still
    // connecting.
    channel = created;
    const bool r = co_await created->Connect(std::move(ip), port);
    // A newer Connect may have replaced the channel during the await; that one must stay.
    if (!r && channel == created) channel.reset();
    co_return r;
}

void GameClient::Close() {
    if (channel) channel->Close();
    channel.reset();
}

eng::Task<void> GameClient::CheckNetAsync() {
    // The local copy keeps the channel alive if Close resets the member during the await.
    auto current = channel;
    if (current && !current->IsClose() && !current->IsConnecting()) co_await current->CheckNetAsync();
}

void GameClient::Update(float /*maxTime*/) {
    if (channel) channel->Update(eng::clock::UtcNow());
}

void GameClient::Output(std::span<const uint8_t> buffer) {
    if (channel) channel->Output(buffer);
}

void GameClient::SetMessageListener(KcpChannel::MessageListener next) {
    listener = std::move(next);
    if (channel) channel->SetMessageListener(listener);
}

bool GameClient::IsConnected() const { return channel && !channel->IsClose(); }

bool GameClient::IsConnecting() const { return channel && channel->IsConnecting(); }

}  // namespace Base::Net
