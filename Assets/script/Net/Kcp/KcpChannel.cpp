/*
 * Keeps one logical link to a gateway going over sockets that each serve a single attempt. Connect
 * stores the address and enters InnerConnect, which makes a socket, awaits its handshake and,
 * after a failure, calls itself again until the retry budget is spent. After a success the
 * socket's receive loop feeds HandleRecv, which posts bodies to the main thread, and its close
 * report reaches OnSocketClose, which closes the channel or enters InnerConnect again. Close can
 * run during a wait, so the state is tested again afterwards.
 */
#include "Assets/script/Net/Kcp/KcpChannel.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "Assets/script/DebugerLog.h"
#include "Assets/script/Net/Kcp/KcpTcpClientSocket.h"
#include "Assets/script/Net/LinkEvents.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/network.hpp"
#include "Engine/runtime/async.hpp"
#include "Engine/host/services.hpp"

namespace {

// mktime reads the fields as local time, and tm_isdst = -1 lets it work out daylight saving. In a
// zone eight hours ahead of UTC the result is 28,800 s before the Unix epoch.
eng::clock::SystemTime localEpochAsUtc() {
    std::tm local{};
    local.tm_year = 70;
    local.tm_mon = 0;
    local.tm_mday = 1;
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

// ---- MulticastAction ----

void MulticastAction::Append(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    // The list is copied, never changed in place, because an Invoke on another thread may still be
    // walking the old one.
    auto next = handlers_ ? std::make_shared<std::vector<std::function<void()>>>(*handlers_)
                          : std::make_shared<std::vector<std::function<void()>>>();
    next->push_back(std::move(handler));
    handlers_ = std::move(next);
}

void MulticastAction::Reset() {
    std::lock_guard lock(mutex_);
    handlers_.reset();
}

void MulticastAction::Invoke() const {
    std::shared_ptr<const std::vector<std::function<void()>>> snapshot;
    {
        // The lock covers only taking the snapshot, so a handler may itself call Append or Reset
        // without deadlock. Such a change takes effect from the next Invoke.
        std::lock_guard lock(mutex_);
        snapshot = handlers_;
    }
    if (!snapshot) return;
    for (const auto& h : *snapshot) h();
}

std::size_t MulticastAction::Count() const {
    std::lock_guard lock(mutex_);
    return handlers_ ? handlers_->size() : 0;
}

// ---- KcpChannel ----

const eng::clock::SystemTime KcpChannel::epochUtc = localEpochAsUtc();

KcpChannel::KcpChannel(int32_t serverId) {
    netType = 1;
    firstConnect = true;
    innerRetryCount = maxInnerRetryCount;
    TargetServerId(serverId);
    UpdateRecvMessageTime(5 * eng::clock::kTicksPerSecond);
    // The static list can outlive this channel, and shared_from_this is not usable in a
    // constructor, so the handler holds the guard and touches the channel only while alive is
    // true.
    OnLongTimeNoMsgCall.Append([this, life = life_] {
        std::lock_guard lock(life->mutex);
        if (life->alive) UpdateRecvMessageTime(0);
    });
}

KcpChannel::~KcpChannel() {
    // Waits for a handler that is already inside the guard; later ones find alive false and leave
    // the channel alone.
    std::lock_guard lock(life_->mutex);
    life_->alive = false;
}

std::shared_ptr<AKcpSocket> KcpChannel::CreateSocket() { return std::make_shared<KcpTcpClientSocket>(TargetServerId()); }

eng::Task<bool> KcpChannel::Connect(std::string ip, int32_t port) {
    auto self = shared_from_this();
    // Input that can never connect ends the request at once instead of running the retry policy.
    if (ip.empty()) {
        Base::DebugerLog::Err("connect server failed...empty host");
        Base::Net::LinkEvents::Sink().OnState(Base::Net::LinkState::GaveUp, 0, "empty host");
        co_return false;
    }
    if (port < 1 || port > 65535) {
        Base::DebugerLog::Err(fmt::format("connect server failed...{}:{} port out of range 1-65535", ip, port));
        Base::Net::LinkEvents::Sink().OnState(Base::Net::LinkState::GaveUp, 0, "port out of range 1-65535");
        co_return false;
    }
    gateIp = ip;
    gatePort = port;
    attempt_ = 0;
    linked_ = false;
    co_return co_await InnerConnect(0, false, 5.0f);
}

bool KcpChannel::IsConnecting() const {
    if (IsClose()) return false;
    if (!kcpSocket) return true;
    return kcpSocket->isConnecting();
}

eng::Task<void> KcpChannel::CheckNetAsync() {
    auto self = shared_from_this();
    // The local copy keeps this socket alive through the heartbeat even if a reconnect replaces
    // kcpSocket meanwhile.
    auto sock = kcpSocket;
    if (sock && !sock->isConnecting()) co_await sock->HeartCheckImmediate(true);
}

eng::Task<bool> KcpChannel::InnerConnect(int32_t delay, bool waitNet, float onceTimeoutSecond) {
    auto self = shared_from_this();
    if (IsClose()) co_return false;
    if (eng::host::Get().IsEditor()) {
        co_await TaskExt::SwitchToMainThread();
        if (!eng::host::Get().IsPlaying()) co_return false;
    }
    if (delay > 0) {
        bool waited = true;
        try {
            co_await eng::Delay(std::chrono::milliseconds(delay), closeSrc.Token());
        } catch (...) {
            waited = false;
        }
        if (!waited) co_return false;
    }
    if (waitNet) co_await WaitNetReachability(3000);
    // Without this second test, a Close during the waits above would be followed by a new socket
    // for a closed channel.
    if (IsClose()) co_return false;

    kcpSocket = CreateSocket();
    const std::shared_ptr<AKcpSocket> sock = kcpSocket;
    ++attempt_;
    Base::Net::LinkEvents::Sink().OnState(linked_ ? Base::Net::LinkState::Reconnecting : Base::Net::LinkState::Connecting,
                                          attempt_, {});
    const std::shared_ptr<ConnectResult> r =
        co_await sock->Connect(gateIp, gatePort, NetId(), onceTimeoutSecond, closeSrc.Token());
    co_await TaskExt::SwitchToMainThread();

    if (IsClose()) {
        if (kcpSocket) kcpSocket->Close(false);
        co_return false;
    }
    if (r->isSuccess) {
        netType = 1;
        innerRetryCount = maxInnerRetryCount;
        // The id from the first successful handshake is kept for the channel's life and passed to
        // the sockets of later attempts.
        if (firstConnect) {
            firstConnect = false;
            NetId(sock->NetId());
        }
        routerEndPoint_ = AKcpSocket::ResolveEndPoint(gateIp, gatePort);
        attempt_ = 0;
        linked_ = true;
        Base::Net::LinkEvents::Sink().OnState(Base::Net::LinkState::Connected, 0, {});
        // The socket stores these callbacks and the channel owns the socket, so a strong capture
        // would form a cycle that keeps both alive.
        std::weak_ptr<KcpChannel> weak = self;
        eng::FireAndForget(sock->StartRecv(
            [weak](std::span<const uint8_t> data) {
                if (auto channel = weak.lock()) channel->HandleRecv(data);
            },
            [weak](std::shared_ptr<AKcpSocket> closed, bool isServerClose) -> eng::Task<void> {
                if (auto channel = weak.lock()) return channel->OnSocketClose(std::move(closed), isServerClose);
                return eng::CompletedTask();
            }));
        co_return true;
    }

    Base::DebugerLog::Err(fmt::format("connect server failed...{}:{} tryNum={}", r->newGateIp, r->newGatePort, innerRetryCount));
    netType = 2;
    if (!r->allowReconnect) {
        Base::Net::LinkEvents::Sink().OnState(Base::Net::LinkState::GaveUp, 0, "the gateway refused the link");
        co_return false;
    }
    // A redirect replaces the stored address, so this request's retries and later reconnects go to
    // the new gate.
    if (r->haveNewGate()) {
        gateIp = r->newGateIp;
        gatePort = r->newGatePort;
    }
    // With a full budget of 4, failures lower it to 3, 2, 1 and 0, and the fifth failed attempt in
    // a row gives up. A success restores it.
    if (innerRetryCount < 1) {
        Base::Net::LinkEvents::Sink().OnState(Base::Net::LinkState::GaveUp, 0, "no attempts left");
        co_return false;
    }
    --innerRetryCount;
    co_return co_await InnerConnect(reconnectDelay, true, 3.0f);
}

eng::Task<void> KcpChannel::WaitNetReachability(int32_t maxmilliseconds) {
    auto self = shared_from_this();
    // 3000 gives up to 100 checks with a 15 ms pause after each; values under 30 still get one.
    // Running out is no failure: the caller tries to connect anyway.
    int32_t n = std::max(1, maxmilliseconds / 30);
    const auto token = closeSrc.Token();
    while (!token.stop_requested() && n > 0) {
        --n;
        co_await TaskExt::SwitchToMainThread();
        if (eng::host::Get().GetReachability() != eng::network::Reachability::Offline || token.stop_requested()) co_return;
        bool waited = true;
        try {
            co_await eng::Delay(std::chrono::milliseconds(15), token);
        } catch (...) {
            waited = false;
        }
        if (!waited) co_return;
    }
}

eng::Task<void> KcpChannel::OnSocketClose(std::shared_ptr<AKcpSocket> socket, bool innerServerClose) {
    auto self = shared_from_this();
    co_await TaskExt::SwitchToMainThread();
    // Compared on the main thread: two reports of one socket start at most one reconnect.
    if (socket != kcpSocket || IsClose()) co_return;
    Base::DebugerLog::Err("on kcp socket disconnect...");
    std::string cause = socket ? socket->CloseCause() : std::string();
    if (cause.empty()) cause = "link lost";
    if (innerServerClose) {
        Base::DebugerLog::Err("server disconnected....");
        Base::Net::LinkEvents::Sink().OnDrop(std::move(cause), Base::Net::LinkState::Closed);
        // OnDrop has already reported Closed, so this keeps Close from reporting it a second time.
        closedRecorded_ = true;
        Close();
        co_return;
    }
    Base::Net::LinkEvents::Sink().OnDrop(std::move(cause), Base::Net::LinkState::Reconnecting);
    // Clearing the current socket makes a second report of the same one fail the comparison above.
    kcpSocket.reset();
    try {
        co_await InnerConnect(100, true, 3.0f);
    } catch (...) {
        // A failure inside a reconnect ends it; the socket has logged what it knows.
    }
}

void KcpChannel::Close() {
    // Must come before the base Close, after which IsClose would suppress the report.
    if (!IsClose() && !closedRecorded_) Base::Net::LinkEvents::Sink().OnState(Base::Net::LinkState::Closed, 0, {});
    closedRecorded_ = true;
    BaseNetChannel::Close();
    OnLongTimeNoMsgCall.Reset();
    // Closing the socket fires its close report, but the channel already counts as closed, so
    // OnSocketClose returns without reconnecting.
    if (kcpSocket) kcpSocket->Close(false);
}

void KcpChannel::HandleRecv(std::span<const uint8_t> data) {
    if (!IsClose()) UpdateRecvMessageTime(0);
    {
        std::lock_guard lock(listenerMutex_);
        if (!listener_) return;
    }
    // One receive loop posts in arrival order, and the main queue runs in posting order.
    std::weak_ptr<KcpChannel> weak = weak_from_this();
    // The span is only borrowed for this call, while the posted work runs later, so it carries its
    // own copy.
    TaskExt::MainThreadContext()->Post([weak, body = std::vector<uint8_t>(data.begin(), data.end())] {
        auto channel = weak.lock();
        if (!channel) return;
        std::shared_ptr<const MessageListener> listener;
        {
            std::lock_guard lock(channel->listenerMutex_);
            // Taken under the lock but called outside it, so a listener may replace itself; the
            // shared pointer keeps the old one alive until it returns.
            listener = channel->listener_;
        }
        if (listener) (*listener)(std::span<const uint8_t>(body));
    });
}

void KcpChannel::SetMessageListener(MessageListener listener) {
    // An empty function becomes a null pointer, which is what HandleRecv tests to skip the copy.
    auto next = listener ? std::make_shared<const MessageListener>(std::move(listener)) : nullptr;
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(next);
}

void KcpChannel::Output(std::span<const uint8_t> buffer) {
    if (!kcpSocket) return;
    kcpSocket->Send(TempNetPackage(NetPackageFlag::MSG, NetId(), TargetServerId(), buffer));
}

void KcpChannel::Update(const eng::clock::SystemTime& /*time*/) {}

int64_t KcpChannel::TimeMillis(const eng::clock::SystemTime& time) {
    // The cast drops the fraction: 1.9 ms gives 1 and -1.9 ms gives -1.
    return static_cast<int64_t>(std::chrono::duration<double, std::milli>(time - epochUtc).count());
}
