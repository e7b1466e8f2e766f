#pragma once
// The gateway socket base: the connection's ids, the owner's callbacks, the cancellation source
// that ends every background job of the socket, endpoint resolution, dispatch of received
// packets, and the heartbeat that measures the round trip and notices an unreachable network.
// The transport (connect, handshake, framing, reading, writing) is added by KcpTcpClientSocket.
//
// Sockets are always owned through std::shared_ptr (their background jobs keep them alive while
// they run). One socket serves one connection attempt and the connection that may follow.
//
// The socket object is its own lock: a re-entrant mutex over the heartbeat state, the send and
// the close (the close runs the base close, which ends the heartbeat wait, while holding it).
// The log core's locks are taken inside it, never the other way round.
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Assets/script/Net/Kcp/NetPackage.h"
#include "Assets/script/Net/TcpInfo.h"
#include "Engine/runtime/cancellation.hpp"
#include "Engine/runtime/task.hpp"

// An operation that a class declares but does not provide.
class NotImplementedError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class AKcpSocket : public std::enable_shared_from_this<AKcpSocket> {
public:
    // The owner's close notice: the socket and whether the gateway ended the link (CLOSE or
    // NO_INNER_SERVER). Called on every Close, on the thread that closes, under the socket's lock.
    using OnSocketCloseFunc = std::function<eng::Task<void>(std::shared_ptr<AKcpSocket> socket, bool isServerClose)>;
    // Name lookup behind ResolveEndPoint: every address of the name, in the resolver's order.
    // Fails (throws) as the platform reports a failed lookup.
    using DnsLookupFunc = std::function<std::vector<asio::ip::address>(const std::string& host)>;

    virtual ~AKcpSocket();
    AKcpSocket(const AKcpSocket&) = delete;
    AKcpSocket& operator=(const AKcpSocket&) = delete;

    // Net id of the connection, stamped into every packet sent; any thread.
    int64_t NetId() const noexcept { return netId_.load(std::memory_order_relaxed); }
    void NetId(int64_t value) noexcept { netId_.store(value, std::memory_order_relaxed); }
    // Id of the server behind the gateway, stamped into SYN and HEART packets; any thread.
    int32_t ServerId() const noexcept { return serverId_.load(std::memory_order_relaxed); }
    void ServerId(int32_t value) noexcept { serverId_.store(value, std::memory_order_relaxed); }
    // True while a connect attempt runs; any thread.
    bool isConnecting() const noexcept { return isConnecting_.load(); }

    // The endpoint to connect to: a literal address as it is (no lookup); otherwise the first
    // looked-up address of the preferred family, else the first IPv4, else the first IPv6 one.
    // Fails with "Unable to resolve server address:<host>:<port>" when the lookup gives none, with
    // the lookup's own failure when it fails, and with std::invalid_argument for a port outside
    // 0..65535. Any thread (blocks for the lookup).
    static asio::ip::tcp::endpoint ResolveEndPoint(const std::string& host, int32_t port);
    // Replaces the name lookup (tests); nullptr restores the system resolver. Any thread.
    static void SetDnsLookup(DnsLookupFunc lookup);
    // The heart id after `current`: max(1, (current + 1) mod 2147483647), never 0 or negative.
    static int32_t NextHeartId(int32_t current) noexcept;

    // A heartbeat's round trip, from the kernel's stamps where they are sound.
    struct HeartRoundTrip {
        double ms = 0;
        bool stamped = false;  // false: the stamps were missing or implausible; ms is measuredMs
    };
    // sentNs: realtime just before the HEART went into the kernel; arrivedNs: the kernel's
    // receive stamp of the bytes that completed the echo (both CLOCK_REALTIME ns, 0 = none).
    // measuredMs: the console's own measurement, from before the send to the echo's handling
    // (steady clock), which holds the stamped interval; stamps outside 0..measuredMs (+ a little
    // slack) mean the realtime clock was stepped in between, and measuredMs is used instead.
    static HeartRoundTrip ChooseHeartRoundTrip(int64_t sentNs, int64_t arrivedNs, double measuredMs) noexcept;
    static constexpr double kStampSlackMs = 0.1;

    // One connect attempt with its handshake. The base fails at once with NotImplementedError.
    [[nodiscard]] virtual eng::Task<std::shared_ptr<ConnectResult>> Connect(std::string ip, int32_t port, int64_t netId,
                                                                            float timeout,
                                                                            eng::CancellationToken cancelToken);
    // Sends one packet; never fails towards the caller. The base does nothing.
    virtual void Send(const TempNetPackage& data);
    // The base ends any heartbeat wait as answered, then cancels cancelSrc. Any thread.
    virtual void Close(bool isServerClose);
    // The base answers false.
    virtual bool IsClose();
    // Why the link ended, as first noted by the code that saw it end ("peer closed the
    // connection", "server sent CLOSE", ...); empty while none was noted. Any thread.
    std::string CloseCause() const;
    // The base stores nothing and returns a completed task.
    [[nodiscard]] virtual eng::Task<void> StartRecv(OnReceiveNetPackFunc onRecv, OnSocketCloseFunc onSocketClose);

    // One heartbeat check: sends a HEART (forced: even while one is awaited, which then counts as
    // answered) and waits about 2 seconds for its echo on a worker. Hops to the main thread to
    // test reachability; an unreachable network closes the socket. Never fails. Starts on the
    // caller's thread; completes on the main thread (or at once on the caller's).
    [[nodiscard]] eng::Task<void> HeartCheckImmediate(bool force);

protected:
    AKcpSocket();

    void isConnecting(bool value) noexcept { isConnecting_.store(value); }
    // Records why the link ends; the first cause noted stays. Any thread.
    void noteCloseCause(std::string cause);

    // The heartbeat loop: every 3 seconds (after the previous check) a non-forced check, until
    // cancelSrc is cancelled. Never fails. Started from the receive loop's worker.
    [[nodiscard]] eng::Task<void> StartHeartAsync();
    // Dispatch of one received packet (the receive loop's worker). arrivedNs: the kernel's
    // receive stamp of the bytes that completed the packet's frame (realtime ns; 0 = none).
    void OnRecvPackage(const TempNetPackage& package);
    void OnRecvPackage(const TempNetPackage& package, int64_t arrivedNs);
    // Ends the heartbeat wait as answered; -1 ends whatever is awaited. An echo of an id that is
    // not awaited is reported as a duplicate (the id was answered before) or stale (else). Logs the latency of a
    // matching echo (from the stamps: ChooseHeartRoundTrip) and the total of a forced check.
    void EndWaitHeartId(int32_t id, int64_t arrivedNs = 0);
    // The transport tells that the HEART of `id` went into the kernel at realtime `sentNs`
    // (taken right before the send call). Under socketLock, held across that send, so that the
    // echo's handling cannot read the wait before the stamp is in.
    void NoteHeartSent(int32_t id, int64_t sentNs);
    // TCP's view of the connection, read with each answered heartbeat; the base has none.
    virtual std::optional<TcpInfoSample> ReadTcpInfoSample();

    // The high-resolution counter behind the latency line (steady clock, nanoseconds); tests
    // override both to set exact readings.
    virtual int64_t HeartTimestamp() const;
    virtual int64_t HeartTimestampFrequency() const;
    // The realtime clock of the send stamp (CLOCK_REALTIME ns, the kernel stamps' clock).
    virtual int64_t HeartRealtimeNs() const;

    OnSocketCloseFunc onClose;  // set by StartRecv (under the lock), read by Close
    OnReceiveNetPackFunc onRecv;  // set by StartRecv before the receive loop starts
    eng::CancellationTokenSource cancelSrc;
    mutable std::recursive_mutex socketLock;  // the socket's re-entrant lock

private:
    struct HeartCheck;
    // A monotonic stopwatch: Restart() from zero, Stop() yields the elapsed milliseconds.
    struct Stopwatch {
        std::chrono::steady_clock::time_point started{};
        bool running = false;
        void Restart() {
            started = std::chrono::steady_clock::now();
            running = true;
        }
        double Stop() {
            running = false;
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        }
    };

    // Ends the wait for `id` as not answered; nothing is logged.
    void CancelWaitHeartId(int32_t id);
    // The answered heartbeat's stamps and TCP's view, reported to the link's events.
    void recordLinkView(const HeartRoundTrip& trip);
    eng::Task<void> heartSender(std::shared_ptr<HeartCheck> check);

    std::atomic<int64_t> netId_{0};
    std::atomic<int32_t> serverId_{0};
    std::atomic<bool> isConnecting_{false};
    mutable std::mutex closeCauseLock;
    std::string closeCause;  // guarded by closeCauseLock

    // Guarded by socketLock:
    int32_t heartId = 1;
    int32_t waitingHeartId = 0;
    int32_t logHeartId = 0;
    Stopwatch heartSW;
    int64_t heartSendTimestamp = 0;
    int64_t heartSentNs = 0;  // NoteHeartSent of the awaited heartbeat; 0 = not stamped
    // The last heart ids answered by an echo (0 = none), the newest at answeredNext - 1: a further
    // echo of one of them is a duplicate, not a stale echo. A few, so that a repeat that comes
    // after the next heartbeat was answered is still told apart.
    std::array<int32_t, 4> answeredHeartIds{};
    std::size_t answeredNext = 0;
    std::optional<eng::TaskCompletionSource<bool>> heartTask;
};
