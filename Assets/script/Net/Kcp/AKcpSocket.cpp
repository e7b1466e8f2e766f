/*
 * Picks the gateway endpoint, sorts received packets by flag, and measures the round trip by
 * heartbeat. A check opens a wait under socketLock by creating heartTask and a new waitingHeartId;
 * heartSender then stamps the time, sends and waits on the pool. The echo comes back through
 * OnRecvPackage to EndWaitHeartId, which closes the wait and reports the latency, while
 * CancelWaitHeartId closes it as unanswered. Both compare ids first, so a leftover from an older
 * check cannot disturb a newer wait. The base Send does nothing, so real traffic needs a subclass.
 */
#include "Assets/script/Net/Kcp/AKcpSocket.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "Assets/script/DebugerLog.h"
#include "Assets/script/Net/Kcp/WireStamps.h"
#include "Assets/script/Net/LinkEvents.h"
#include "Assets/script/Net/NetUtils.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/network.hpp"
#include "Engine/runtime/async.hpp"
#include "Engine/host/services.hpp"

namespace {

// The heartbeat loop waits kHeartPause, then runs one check, which ends only after its sender has
// waited out kHeartWait (an early echo does not cut that wait short): one heartbeat every
// kHeartPause + kHeartWait = 5 s.
constexpr std::chrono::milliseconds kHeartPause{3000};  // from the end of one check to the next
constexpr std::chrono::milliseconds kHeartWait{2000};   // the sender's wait for the echo
constexpr double kSlowHeartMs = 400.0;                     // above: the latency line is a warning

std::vector<asio::ip::address> systemLookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type given, the resolver lists an address once instead of once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) throw std::runtime_error(fmt::format("{} ({})", ::gai_strerror(rc), host));
    std::vector<asio::ip::address> out;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            asio::ip::address_v4::bytes_type b;
            // sin_addr is already in network byte order, which bytes_type also expects, so the
            // bytes are copied without swapping.
            std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
            out.emplace_back(asio::ip::address_v4(b));
        } else if (a->ai_family == AF_INET6) {
            const auto* s6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &s6->sin6_addr, 16);
            // The scope id must travel along: a link-local IPv6 address cannot be connected to
            // without its interface.
            out.emplace_back(asio::ip::address_v6(b, s6->sin6_scope_id));
        }
    }
    ::freeaddrinfo(list);
    return out;
}

// A function-local static is built on first use, so a lookup can be installed even while other
// globals are still being initialized.
std::mutex& lookupMutex() {
    static std::mutex m;
    return m;
}
AKcpSocket::DnsLookupFunc& lookupOverride() {
    static AKcpSocket::DnsLookupFunc f;
    return f;
}

}  // namespace

// The state of one heartbeat check, shared by the check and its sender.
struct AKcpSocket::HeartCheck {
    int32_t localHeartId = 0;
    bool force = false;
    // Bytes 0..3 carry the id; the rest stay zero.
    std::array<uint8_t, 30> heartDataBuf{};
    std::optional<eng::TaskCompletionSource<bool>> task;  // the completion this check created
    // True once the wait has ended in either way, answered or cancelled. It relies on this copy
    // and heartTask sharing one completion.
    bool TaskDone() const { return task && task->IsCompleted(); }
};

AKcpSocket::AKcpSocket() = default;
AKcpSocket::~AKcpSocket() = default;

void AKcpSocket::SetDnsLookup(DnsLookupFunc lookup) {
    std::lock_guard lock(lookupMutex());
    lookupOverride() = std::move(lookup);
}

asio::ip::tcp::endpoint AKcpSocket::ResolveEndPoint(const std::string& host, int32_t port) {
    if (port < 0 || port > 65535) throw std::invalid_argument(fmt::format("Port out of range: {}", port));
    const auto [family, h] = Base::Net::NetUtils::GetIPv6Address(host, port);

    asio::error_code ec;
    asio::ip::address address = asio::ip::make_address(h, ec);
    if (ec) {
        // The function is copied under the lock and called after its release, so a slow lookup
        // does not hold up SetDnsLookup and a replacement cannot destroy the function while it
        // runs.
        DnsLookupFunc lookup;
        {
            std::lock_guard lock(lookupMutex());
            lookup = lookupOverride();
        }
        const std::vector<asio::ip::address> list = lookup ? lookup(h) : systemLookup(h);
        const bool wantV6 = family == Base::Net::AddressFamily::InterNetworkV6;
        // Points into list, so the address has to be copied out before list goes out of scope.
        const asio::ip::address* found = nullptr;
        for (const auto& a : list)
            if (a.is_v6() == wantV6) {
                found = &a;
                break;
            }
        // Example: IPv6 is preferred but the name has only IPv4 addresses; the first pass finds
        // nothing and this one takes the first entry.
        if (!found)
            for (const auto& a : list)
                if (a.is_v4()) {
                    found = &a;
                    break;
                }
        // Can match only when IPv4 was preferred and the name has IPv6 addresses alone; otherwise
        // an earlier pass has matched or the list is empty.
        if (!found)
            for (const auto& a : list)
                if (a.is_v6()) {
                    found = &a;
                    break;
                }
        if (!found) throw std::runtime_error(fmt::format("Unable to resolve server address:{}:{}", host, port));
        address = *found;
    }
    return asio::ip::tcp::endpoint(address, static_cast<uint16_t>(port));
}

int32_t AKcpSocket::NextHeartId(int32_t current) noexcept {
    // Widened to 64 bits so that adding 1 to the largest int32 cannot overflow. 2147483645 gives
    // 2147483646, whose successor is 0 after the modulo and becomes 1. Zero has to be skipped
    // because waitingHeartId uses it for "nothing awaited".
    const int64_t next = (static_cast<int64_t>(current) + 1) % 2147483647;
    return static_cast<int32_t>(std::max<int64_t>(1, next));
}

eng::Task<std::shared_ptr<ConnectResult>> AKcpSocket::Connect(std::string, int32_t, int64_t, float,
                                                              eng::CancellationToken) {
    // The failure travels in the returned task, so the caller sees it on awaiting, not at the
    // call.
    return eng::FromException<std::shared_ptr<ConnectResult>>(
        std::make_exception_ptr(NotImplementedError("AKcpSocket::Connect is not implemented")));
}

void AKcpSocket::Send(const TempNetPackage&) {}

void AKcpSocket::Close(bool /*isServerClose*/) {
    // Ending the wait with -1 records no answered id and logs no latency, but the total of a
    // forced check is still logged. The cancellation that follows wakes the sender's and the
    // loop's delays.
    EndWaitHeartId(-1);
    cancelSrc.Cancel();
}

bool AKcpSocket::IsClose() { return false; }

std::string AKcpSocket::CloseCause() const {
    std::lock_guard lock(closeCauseLock);
    return closeCause;
}

void AKcpSocket::noteCloseCause(std::string cause) {
    std::lock_guard lock(closeCauseLock);
    if (closeCause.empty()) closeCause = std::move(cause);
}

eng::Task<void> AKcpSocket::StartRecv(OnReceiveNetPackFunc, OnSocketCloseFunc) { return eng::CompletedTask(); }

int64_t AKcpSocket::HeartTimestamp() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t AKcpSocket::HeartTimestampFrequency() const { return 1'000'000'000; }

int64_t AKcpSocket::HeartRealtimeNs() const { return WireStamps::RealtimeNs(); }

std::optional<TcpInfoSample> AKcpSocket::ReadTcpInfoSample() { return std::nullopt; }

AKcpSocket::HeartRoundTrip AKcpSocket::ChooseHeartRoundTrip(int64_t sentNs, int64_t arrivedNs,
                                                            double measuredMs) noexcept {
    if (sentNs > 0 && arrivedNs > 0) {
        // Example: stamps 42,000,000 ns apart with measuredMs 45 give 42 ms, stamped. Had the
        // clock been set back so that the difference is negative, or forward so that it exceeds
        // 45.1, the result is 45 ms, unstamped.
        const double ms = static_cast<double>(arrivedNs - sentNs) / 1e6;
        if (ms >= 0 && ms <= measuredMs + kStampSlackMs) return {ms, true};
    }
    return {measuredMs, false};
}

void AKcpSocket::NoteHeartSent(int32_t id, int64_t sentNs) {
    std::lock_guard lock(socketLock);
    // Accepted only while this id is awaited and heartSender has set its start time, so a late
    // stamp cannot attach itself to a newer heartbeat.
    if (waitingHeartId == id && heartSendTimestamp != 0) heartSentNs = sentNs;
}

eng::Task<void> AKcpSocket::HeartCheckImmediate(bool force) {
    auto self = shared_from_this();
    auto check = std::make_shared<HeartCheck>();
    check->force = force;
    {
        // The lock covers only the set-up and is released before the first co_await: a mutex
        // belongs to its thread, and the coroutine may resume on another one.
        std::lock_guard lock(socketLock);
        if (heartTask) {
            // A wait is already open, and a regular check leaves it alone.
            if (!force) co_return;
            // Locks socketLock again, which works only because the mutex is recursive. The
            // superseded sender later finds its task done or its id replaced and stops.
            EndWaitHeartId(-1);
        }
        heartTask.emplace();
        check->task = *heartTask;
        heartId = NextHeartId(heartId);
        check->localHeartId = heartId;
        waitingHeartId = heartId;
        // Zero means not sent yet: NoteHeartSent ignores the wait and EndWaitHeartId reports no
        // latency until heartSender fills this in.
        heartSendTimestamp = 0;
        heartSentNs = 0;
        const auto id = static_cast<uint32_t>(check->localHeartId);
        // Big-endian, as OnRecvPackage reads it back: id 258 becomes 0, 0, 1, 2.
        check->heartDataBuf[0] = static_cast<uint8_t>(id >> 24);
        check->heartDataBuf[1] = static_cast<uint8_t>(id >> 16);
        check->heartDataBuf[2] = static_cast<uint8_t>(id >> 8);
        check->heartDataBuf[3] = static_cast<uint8_t>(id);
    }

    bool needClose = false;
    try {
        if (isConnecting()) {
            // No heartbeat goes out during a connect attempt. The wait just opened must still be
            // ended, or every later regular check would return early.
            CancelWaitHeartId(check->localHeartId);
        } else {
            co_await TaskExt::SwitchToMainThread();
            const auto reach = eng::host::Get().GetReachability();
            if (reach == eng::network::Reachability::Offline) {
                Base::DebugerLog::Err(std::string("heartbeat: network not reachable: ") + eng::network::ReachabilityName(reach));
                // Has to come before Close, whose EndWaitHeartId(-1) would complete this wait as
                // answered.
                CancelWaitHeartId(check->localHeartId);
                noteCloseCause("network not reachable");
                needClose = true;
            } else if (IsClose() || cancelSrc.IsCancellationRequested() || check->TaskDone()) {
                // The socket may have closed or a forced check taken over during the hop to the
                // main thread. In the latter case the id no longer matches and this call changes
                // nothing.
                CancelWaitHeartId(check->localHeartId);
            } else {
                // The job is named: a lambda written inside a co_await operand is destroyed twice
                // by GCC 12.
                auto job = [self, check] { return self->heartSender(check); };
                // Awaits the whole sender, so the check lasts as long as the sender's wait.
                co_await eng::RunOnPool(job, cancelSrc.Token());
            }
        }
    } catch (...) {
        // A cancelled or failed sender ends the check; the wait was ended by whoever cancelled.
    }
    if (needClose) Close(false);
}

eng::Task<void> AKcpSocket::heartSender(std::shared_ptr<HeartCheck> check) {
    auto self = shared_from_this();
    const int32_t id = check->localHeartId;
    if (cancelSrc.IsCancellationRequested() || check->TaskDone()) {
        CancelWaitHeartId(id);
        co_return;
    }
    // Only forced checks run the stopwatch; logHeartId ties it to this id so that another
    // heartbeat's end does not log its total.
    if (check->force) {
        std::lock_guard lock(socketLock);
        logHeartId = id;
        heartSW.Restart();
    }
    {
        std::lock_guard lock(socketLock);
        // Tested again under the lock, because a forced check can step in after the test above;
        // without this, the start time would be written into the newer wait.
        if (waitingHeartId != id) co_return;  // a newer check took over
        // Set before Send, since the echo may be handled before Send returns and NoteHeartSent
        // needs a non-zero value here.
        heartSendTimestamp = HeartTimestamp();
    }
    Send(TempNetPackage(NetPackageFlag::HEART, NetId(), ServerId(),
                        std::span<const uint8_t>(check->heartDataBuf.data(), check->heartDataBuf.size())));
    co_await eng::Delay(kHeartWait, cancelSrc.Token());
    // Still open after the full wait means no echo came. Cancelling lets the next regular check
    // start; an echo arriving after that is reported as stale.
    if (!check->TaskDone() && !cancelSrc.IsCancellationRequested()) {
        Base::DebugerLog::Err(fmt::format("heartbeat timeout:{}", id));
        Base::Net::LinkEvents::Sink().OnHeartbeat(Base::Net::HeartbeatOutcome::TimedOut, id, 0);
        CancelWaitHeartId(id);
    }
}

eng::Task<void> AKcpSocket::StartHeartAsync() {
    auto self = shared_from_this();
    const auto token = cancelSrc.Token();
    try {
        while (!token.stop_requested()) {
            // The pause comes first, so the first heartbeat goes out about 3 s after the start. A
            // timed-out check does not end the loop.
            co_await eng::Delay(kHeartPause, token);
            co_await HeartCheckImmediate(false);
        }
    } catch (...) {
        // Cancelled by Close: the loop ends quietly.
    }
}

// Takes the wait's state out under the lock, then completes the task and reports from the local
// copies, so its own lock is not held during logging and event calls.
void AKcpSocket::EndWaitHeartId(int32_t id, int64_t arrivedNs) {
    std::optional<eng::TaskCompletionSource<bool>> t;
    int64_t s = 0;
    int64_t sentNs = 0;
    bool logTotal = false;
    double totalMs = 0;
    {
        std::lock_guard lock(socketLock);
        const int32_t w = waitingHeartId;
        if (id != -1 && id != w) {
            // An echo of a check that already ended: answered before (the gateway echoed it
            // again), or timed out or taken over by a newer one.
            const bool answered = std::find(answeredHeartIds.begin(), answeredHeartIds.end(), id) != answeredHeartIds.end();
            Base::Net::LinkEvents::Sink().OnHeartbeat(
                answered ? Base::Net::HeartbeatOutcome::Duplicate : Base::Net::HeartbeatOutcome::Stale, id, 0);
            // Leaves before touching the wait, so a repeated or late echo cannot end the heartbeat
            // now awaited.
            return;
        }
        if (id != -1) {
            // A ring of four: after ids 2 to 5 are answered, 6 overwrites 2, and a further echo of
            // 2 counts as stale.
            answeredHeartIds[answeredNext] = id;
            answeredNext = (answeredNext + 1) % answeredHeartIds.size();
        }
        t = std::move(heartTask);
        heartTask.reset();
        s = heartSendTimestamp;
        sentNs = heartSentNs;
        heartSendTimestamp = 0;
        heartSentNs = 0;
        // No echo can match 0, because OnRecvPackage drops ids below 1.
        waitingHeartId = 0;
        if (logHeartId != 0 && logHeartId == w) {
            totalMs = heartSW.Stop();
            logHeartId = 0;
            logTotal = true;
        }
    }
    if (t) t->TrySetResult(true);
    // Skipped for forced endings (-1) and for a wait whose heartbeat was never sent, as neither
    // has a round trip to measure.
    if (id != -1 && s >= 1) {
        // Ticks to milliseconds: 45,000,000 ticks at 1,000,000,000 per second are 45 ms.
        const double measured =
            static_cast<double>(HeartTimestamp() - s) * 1000.0 / static_cast<double>(HeartTimestampFrequency());
        const HeartRoundTrip trip = ChooseHeartRoundTrip(sentNs, arrivedNs, measured);
        const double latency = trip.ms;
        recordLinkView(trip);
        const std::string line = fmt::format("heartbeat latency:{:.2f}ms id:{}", latency, id);
        // Exactly 400 ms is not yet slow. A late echo still completes the wait as answered.
        if (latency > kSlowHeartMs) Base::DebugerLog::Wrn(line);
        else Base::DebugerLog::Log(line);
        Base::Net::LinkEvents::Sink().OnHeartbeat(
            latency > kSlowHeartMs ? Base::Net::HeartbeatOutcome::Late : Base::Net::HeartbeatOutcome::Answered, id, latency);
        // The echo reaches the main thread when its queue is next drained: the delay from the
        // kernel's stamp to then is the game's own share of what the player waits for.
        if (arrivedNs > 0) {
            // Captures only the stamp, not the socket, so the posted job does not depend on the
            // socket's lifetime. A clock set back in between gives 0 rather than a negative delay.
            TaskExt::MainThreadContext()->Post([arrivedNs] {
                const int64_t handledNs = WireStamps::RealtimeNs();
                Base::Net::LinkEvents::Sink().OnClientDelay(static_cast<double>(std::max<int64_t>(0, handledNs - arrivedNs)) / 1e6);
            });
        }
    }
    if (logTotal) Base::DebugerLog::Log(fmt::format("heartbeat total cost {}ms.", totalMs));
}

void AKcpSocket::recordLinkView(const HeartRoundTrip& trip) {
    // TCP's smoothed round trip beside ours: the rest is the time the gateway took to echo.
    // Only a stamped round trip leaves the console's own delays out of that difference.
    const std::optional<TcpInfoSample> tcp = ReadTcpInfoSample();
    std::optional<double> serverMs;
    // Example: a 42 ms trip with a TCP round trip of 30 ms leaves 12 ms; with 50 ms it is held at
    // 0. Without a sample or stamps the value stays empty, which differs from 0.
    if (tcp && trip.stamped) serverMs = std::max(0.0, trip.ms - tcp->rttMs);
    Base::Net::LinkEvents::Sink().OnHeartbeatStamps(trip.stamped, tcp, serverMs);
}

void AKcpSocket::CancelWaitHeartId(int32_t id) {
    std::optional<eng::TaskCompletionSource<bool>> t;
    {
        std::lock_guard lock(socketLock);
        // The id test keeps an outdated check from cancelling the wait of the one that replaced
        // it.
        if (waitingHeartId != id) return;
        t = std::move(heartTask);
        heartTask.reset();
        heartSendTimestamp = 0;
        heartSentNs = 0;
        waitingHeartId = 0;
        // Drops the pending total, so an unanswered forced check logs none.
        if (logHeartId == id) logHeartId = 0;
    }
    if (t) t->TrySetResult(false);
}

// Without a receive stamp the latency falls back to the steady-clock measurement, and no client
// delay is reported.
void AKcpSocket::OnRecvPackage(const TempNetPackage& package) { OnRecvPackage(package, 0); }

void AKcpSocket::OnRecvPackage(const TempNetPackage& package, int64_t arrivedNs) {
    // Packets carrying another connection's net id are dropped, whatever their flag.
    if (package.netId != NetId()) return;
    switch (package.flag) {
        case NetPackageFlag::HEART: {
            // The four id bytes must be present before they are indexed below.
            if (package.body.size() < 4) return;
            const int32_t echoed = static_cast<int32_t>(
                (static_cast<uint32_t>(package.body[0]) << 24) | (static_cast<uint32_t>(package.body[1]) << 16) |
                (static_cast<uint32_t>(package.body[2]) << 8) | static_cast<uint32_t>(package.body[3]));
            // Heart ids are positive: an echo of 0 or a negative id answers nothing we sent (and
            // -1 would otherwise end whatever wait is open).
            if (echoed < 1) return;
            EndWaitHeartId(echoed, arrivedNs);
            break;
        }
        case NetPackageFlag::CLOSE:
        case NetPackageFlag::NO_INNER_SERVER:
            Base::DebugerLog::Log("server disconnected...");
            // Noted before Close because the first cause stays, so one noted during the close
            // cannot replace it.
            noteCloseCause(package.flag == NetPackageFlag::CLOSE ? "server sent CLOSE" : "server sent NO_INNER_SERVER");
            Close(true);
            break;
        case NetPackageFlag::NO_GATE_CONNECT:
            Base::DebugerLog::Log("gate disconnected...");
            noteCloseCause("gate sent NO_GATE_CONNECT");
            // False, unlike the case above: here the notice is about the gate connection, not a
            // server's end of the link.
            Close(false);
            break;
        case NetPackageFlag::MSG:
            if (onRecv) onRecv(package.body);
            break;
        default:
            break;
    }
}
