#pragma once
// The abstract base of channels: the link's ids, a data bag, the close source and the
// last-receive time. KcpChannel is the only channel.
#include <any>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "Assets/script/Net/Kcp/AKcpSocket.h"
#include "Assets/script/Net/Kcp/NetPackage.h"
#include "Engine/core/clock.hpp"
#include "Engine/runtime/cancellation.hpp"

class BaseNetChannel {
public:
    virtual ~BaseNetChannel();
    BaseNetChannel(const BaseNetChannel&) = delete;
    BaseNetChannel& operator=(const BaseNetChannel&) = delete;

    // Nothing sets it: empty for every channel (the endpoint in use is the channel's router end point).
    virtual std::string RemoteAddress() const;

    // 0 until the first successful handshake, then the gateway's id. Written on the main thread.
    int64_t NetId() const noexcept { return netId_.load(std::memory_order_relaxed); }
    void NetId(int64_t value) noexcept { netId_.store(value, std::memory_order_relaxed); }
    // The server behind the gateway; every socket's ServerId.
    int32_t TargetServerId() const noexcept { return targetServerId_.load(std::memory_order_relaxed); }
    void TargetServerId(int32_t value) noexcept { targetServerId_.store(value, std::memory_order_relaxed); }

    // The data bag; any thread. Text (char pointers, views) is stored as std::string.
    template <class V>
    void SetData(const std::string& key, V v) {
        std::any value;
        if constexpr (std::is_convertible_v<const V&, std::string_view> && !std::is_same_v<std::decay_t<V>, std::string>)
            value = std::string(std::string_view(v));
        else
            value = std::move(v);
        std::lock_guard lock(datasLock_);
        Datas[key] = std::move(value);
    }
    // The value under `key`, or T{} when there is none. A value of another type: std::bad_any_cast.
    template <class T>
    T GetData(const std::string& key) const {
        std::lock_guard lock(datasLock_);
        const auto it = Datas.find(key);
        if (it == Datas.end()) return T{};
        return std::any_cast<T>(it->second);
    }

    // Always fails with NotImplementedError; channels send with their own Output.
    virtual void Write(const TempNetPackage& package);
    // Cancels closeSrc: the channel is closed for good. Any thread.
    virtual void Close();
    // Whether closeSrc has been cancelled. Any thread.
    virtual bool IsClose() const;

    // lastRecvMessageTime = now (UTC ticks of 100 ns) + offsetTicks. Any thread.
    void UpdateRecvMessageTime(int64_t offsetTicks = 0);
    // Whole seconds (truncated toward zero) from the last receive to utcTime. Any thread.
    int64_t GetLastMessageTimeSecond(const eng::clock::SystemTime& utcTime) const;

    // UTC ticks of 100 ns since 0001-01-01 of a time point.
    static int64_t UtcTicks(const eng::clock::SystemTime& utcTime) noexcept;

protected:
    BaseNetChannel();

    eng::CancellationTokenSource closeSrc;  // never reset; its token ends every wait of the channel
    std::atomic<int64_t> lastRecvMessageTime{0};  // UTC ticks; written by the receive thread

private:
    std::atomic<int64_t> netId_{0};
    std::atomic<int32_t> targetServerId_{0};
    mutable std::mutex datasLock_;
    std::unordered_map<std::string, std::any> Datas;
};
