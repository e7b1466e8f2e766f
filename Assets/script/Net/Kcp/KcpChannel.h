#pragma once
// The channel: one logical link to one gateway endpoint and one server behind it. It creates a
// fresh TCP gateway socket for every attempt, retries failed attempts (at most 4 in a row,
// 1000 ms apart, after a wait for reachability), reconnects 100 ms after its connected socket
// closed for any reason but a close by the server, and stops all of it when closed.
//
// Threads: construction, Connect, Close, IsConnecting, Output and CheckNetAsync on the main
// thread; every decision after an attempt is taken there. HandleRecv runs on the socket's receive
// worker, the close report on whichever thread closed the socket (it hops to the main thread).
// Channels are always owned through std::shared_ptr; their pending work keeps them alive.
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Assets/script/Net/BaseNetChannel.h"
#include "Assets/script/Net/Kcp/AKcpSocket.h"
#include "Engine/core/clock.hpp"
#include "Engine/runtime/task.hpp"

// A multicast callback without arguments, replaced as a whole. Invoke runs a snapshot of the
// handlers in the order they were appended. Any thread.
class MulticastAction {
public:
    void Append(std::function<void()> handler);
    // Back to none: every handler is removed.
    void Reset();
    void Invoke() const;
    std::size_t Count() const;
    bool HasValue() const { return Count() > 0; }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<std::function<void()>>> handlers_;
};

class KcpChannel : public BaseNetChannel, public std::enable_shared_from_this<KcpChannel> {
public:
    // Transport switches; nothing reads them: the channel always uses the TCP socket.
    static inline std::atomic<bool> ForceTCP{true};
    static inline std::atomic<bool> ForceUDP{false};
    // Every channel appends a handler that sets its last-receive time to now; Close of any
    // channel empties it. Outside code may fire it.
    static inline MulticastAction OnLongTimeNoMsgCall;

    explicit KcpChannel(int32_t serverId);
    ~KcpChannel() override;

    // The gateway endpoint of the last successful attempt; main thread.
    std::optional<asio::ip::tcp::endpoint> routerEndPoint() const { return routerEndPoint_; }
    void routerEndPoint(std::optional<asio::ip::tcp::endpoint> endpoint) { routerEndPoint_ = std::move(endpoint); }

    // Connects to ip (name or literal) and port: first attempt with a 5 s time-out, then the
    // retry policy. True when connected, false when it gave up, was closed, or the host is empty
    // or the port outside 1..65535 (an Err line says which). Main thread; resumes there.
    [[nodiscard]] eng::Task<bool> Connect(std::string ip, int32_t port);
    // False once closed; else true without a current socket, or while it connects.
    bool IsConnecting() const;
    // A forced heartbeat through the current socket when there is one that is not connecting.
    [[nodiscard]] eng::Task<void> CheckNetAsync();
    // Cancels every wait and attempt, empties OnLongTimeNoMsgCall, closes the current socket.
    void Close() override;
    // The message-body callback given to the sockets: refreshes the last-receive time, and hands
    // the body to the message listener when one is set.
    void HandleRecv(std::span<const uint8_t> data);

    // Who reads the link's messages: called with each MSG body on the main thread, in arrival
    // order, while the channel lives (bodies still queued when it is destroyed are dropped). The
    // listener set when a body is delivered is the one called; with none set, HandleRecv copies
    // and posts nothing. Any thread.
    using MessageListener = std::function<void(std::span<const uint8_t> body)>;
    void SetMessageListener(MessageListener listener);
    // Sends buffer as one MSG packet (NetId, TargetServerId) through the current socket; nothing
    // without one.
    void Output(std::span<const uint8_t> buffer);
    void Update(const eng::clock::SystemTime& time);
    // Milliseconds from epochUtc to time, truncated toward zero.
    static int64_t TimeMillis(const eng::clock::SystemTime& time);

    // The current socket (diagnostics and tests); main thread.
    std::shared_ptr<AKcpSocket> CurrentSocket() const { return kcpSocket; }

private:
    static constexpr int32_t reconnectDelay = 1000;   // ms before each retry after a failure
    static constexpr int32_t maxInnerRetryCount = 4;  // retries in a row after failures
    // Local midnight of 1970-01-01 converted to UTC (the Unix epoch only where the zone is UTC).
    static const eng::clock::SystemTime epochUtc;

    std::shared_ptr<AKcpSocket> CreateSocket();
    eng::Task<bool> InnerConnect(int32_t delay, bool waitNet, float onceTimeoutSecond);
    eng::Task<void> WaitNetReachability(int32_t maxmilliseconds);
    eng::Task<void> OnSocketClose(std::shared_ptr<AKcpSocket> socket, bool innerServerClose);

    // Main thread only:
    std::optional<asio::ip::tcp::endpoint> routerEndPoint_;
    std::shared_ptr<AKcpSocket> kcpSocket;
    int32_t netType = 1;
    std::string gateIp;
    int32_t gatePort = 0;
    bool firstConnect = true;
    int32_t innerRetryCount = maxInnerRetryCount;
    // For the link's events: attempts of the current request, whether it was connected, and
    // whether its closed state was reported.
    int32_t attempt_ = 0;
    bool linked_ = false;
    bool closedRecorded_ = false;

    mutable std::mutex listenerMutex_;
    std::shared_ptr<const MessageListener> listener_;  // guarded by listenerMutex_

    // Lets the OnLongTimeNoMsgCall handler outlive the channel safely.
    struct LifeGuard {
        std::mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<LifeGuard> life_ = std::make_shared<LifeGuard>();
};
