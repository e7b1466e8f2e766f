// The TCP gateway socket's receive path under arbitrary byte streams. Each input is one loopback
// connection: a peer thread accepts the socket's connect, checks its SYN, and then writes the
// input's stream, either as the handshake reply itself or after an ACK, in chunks chosen by the
// input. The real socket does everything else: its reader pumps the bytes into the pipe, the
// handshake and the receive loop cut frames, the dispatch acts on them.
//
// Input layout: byte 0 is the mode, byte 1 the chunk pattern, the rest is the stream.
//   mode bit 0      the stream is the handshake reply (else an ACK with net id 5 comes first)
//   mode bits 1-2   how the input ends once the stream is in: 0 the peer closes (FIN), 1 the peer
//                   resets (RST), 2 the client closes, 3 the peer drops half-way through
//   mode bit 3      a forced heartbeat goes out before the stream (after an ACK only)
//
// Checked for every input, against a reference reading of the stream made here:
//   - the handshake result (success, reconnect allowed) and the net id the reply assigned;
//   - every MSG body with the connection's net id reaches the owner, in order, unchanged, and
//     nothing else does; a malformed frame or a close notice stops the delivery where it stands;
//   - the owner hears of the close, as a server close exactly for CLOSE / NO_INNER_SERVER;
//   - the input ends with every job of the socket finished (the socket object is freed), and
//     with as many open sockets and threads as before it. A wait that does not end within its
//     deadline aborts the input (a hang).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Assets/script/Net/Kcp/KcpTcpClientSocket.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/log.hpp"
#include "Engine/core/network.hpp"
#include "Engine/runtime/async.hpp"
#include "Engine/runtime/executor.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int32_t kServerId = 40372;
constexpr int64_t kAckNetId = 5;
constexpr float kConnectTimeoutSeconds = 5.0f;
constexpr auto kWaitDeadline = 10s;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "socket stream fuzz: %s\n", what);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ec2;
        std::fprintf(stderr, "  fd %s -> %s\n", e.path().filename().c_str(),
                     std::filesystem::read_symlink(e.path(), ec2).c_str());
    }
    std::abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

// ---- reference reading of a stream (independent of the codec under test) ----

uint64_t GetBE(const uint8_t* p, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

void PutBE(Bytes& out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes MakeFrame(uint8_t flag, int64_t netId, int32_t serverId) {
    Bytes out;
    PutBE(out, 13, 4);
    out.push_back(flag);
    PutBE(out, static_cast<uint64_t>(netId), 8);
    PutBE(out, static_cast<uint32_t>(serverId), 4);
    return out;
}

struct RefFrame {
    uint8_t flag = 0;
    int64_t netId = 0;
    Bytes body;
};

enum class RefStatus { Frame, Incomplete, Malformed };

// One frame from the front of `in` at `pos`; advances pos past a frame only.
RefStatus RefRead(std::span<const uint8_t> in, std::size_t& pos, RefFrame& out) {
    const std::size_t left = in.size() - pos;
    if (left < 4) return RefStatus::Incomplete;
    const auto length = static_cast<int32_t>(static_cast<uint32_t>(GetBE(in.data() + pos, 4)));
    if (length < 13 || length > 5242880) return RefStatus::Malformed;
    if (left - 4 < static_cast<std::size_t>(length)) return RefStatus::Incomplete;
    const uint8_t* p = in.data() + pos + 4;
    out.flag = p[0];
    out.netId = static_cast<int64_t>(GetBE(p + 1, 8));
    out.body.assign(p + 13, p + length);
    if (out.flag == 39 && out.body.size() < 4) return RefStatus::Malformed;
    pos += 4 + static_cast<std::size_t>(length);
    return RefStatus::Frame;
}

// What the receive loop must do with a stream on a connection with net id `netId`.
struct RefOutcome {
    std::vector<Bytes> messages;   // MSG bodies the owner gets
    bool closedByFrame = false;    // a close notice or a malformed frame ends the connection
    bool serverClose = false;      // ... and it was CLOSE or NO_INNER_SERVER
};

RefOutcome RefReceive(std::span<const uint8_t> in, std::size_t pos, int64_t netId) {
    RefOutcome r;
    RefFrame f;
    for (;;) {
        const RefStatus s = RefRead(in, pos, f);
        if (s == RefStatus::Incomplete) return r;
        if (s == RefStatus::Malformed) {
            r.closedByFrame = true;
            return r;
        }
        if (f.netId != netId) continue;
        switch (f.flag) {
            case 111: r.messages.push_back(f.body); break;
            case 68:
            case 88:
                r.closedByFrame = true;
                r.serverClose = true;
                return r;
            case 99: r.closedByFrame = true; return r;
            default: break;
        }
    }
}

// ---- the loopback peer ----

int g_listenFd = -1;
uint16_t g_port = 0;
int g_baseFds = 0;  // open sockets before the first input (the listener)
int g_baseThreads = 0;

int CountEntries(const char* dir) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// Open sockets of the process (libFuzzer itself opens and closes pipes and files around inputs).
int CountSockets() {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code linkEc;
        if (std::filesystem::read_symlink(it->path(), linkEc).native().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

bool ReadExact(int fd, Bytes& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    const auto deadline = Clock::now() + kWaitDeadline;
    while (got < n) {
        if (Clock::now() >= deadline) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool SendAll(int fd, const uint8_t* data, std::size_t n) {
    std::size_t off = 0;
    while (off < n) {
        const ssize_t w = ::send(fd, data + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) return false;  // the client closed first: what is left goes nowhere
        off += static_cast<std::size_t>(w);
    }
    return true;
}

enum class Ending { PeerFin = 0, PeerReset = 1, ClientClose = 2, PeerDrop = 3 };

struct PeerPlan {
    bool streamIsReply = false;
    bool forcedHeart = false;
    Ending ending = Ending::PeerFin;
    uint8_t chunkPattern = 0;
    Bytes stream;
};

// Shared between the peer thread and the main thread for one input.
struct PeerState {
    std::atomic<bool> written{false};   // the stream (or its half) went out
    std::atomic<bool> closeNow{false};  // main thread: end the connection now
    std::atomic<bool> done{false};
    std::atomic<const char*> failure{nullptr};
};

void Wake() { eng::MainQueue().Wake(); }

void RunPeer(const PeerPlan& plan, PeerState& st) {
    const auto fail = [&](const char* what) {
        st.failure.store(what);
        st.done.store(true);
        Wake();
    };
    int fd = -1;
    const auto deadline = Clock::now() + kWaitDeadline;
    while (fd < 0) {
        if (Clock::now() >= deadline) return fail("no connection reached the peer");
        pollfd p{g_listenFd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) fd = ::accept(g_listenFd, nullptr, nullptr);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    Bytes syn;
    if (!ReadExact(fd, syn, 17)) {
        ::close(fd);
        return fail("no SYN from the client");
    }
    if (syn != MakeFrame(16, 0, kServerId)) {
        ::close(fd);
        return fail("the SYN is not 17 bytes of SYN, net id 0 and the server id");
    }
    if (!plan.streamIsReply) {
        const Bytes ack = MakeFrame(31, kAckNetId, 0);
        SendAll(fd, ack.data(), ack.size());
        if (plan.forcedHeart) {
            Bytes heart;
            if (!ReadExact(fd, heart, 47)) {
                ::close(fd);
                return fail("no forced heartbeat from the client");
            }
            Bytes want;
            PutBE(want, 43, 4);
            want.push_back(39);
            PutBE(want, kAckNetId, 8);
            PutBE(want, kServerId, 4);
            PutBE(want, 2, 4);  // a socket's first heart id
            want.resize(47, 0);
            if (heart != want) {
                for (uint8_t b : heart) std::fprintf(stderr, "%02x ", b);
                std::fprintf(stderr, "\n");
                ::close(fd);
                return fail("the forced heartbeat frame is wrong");
            }
        }
    }

    const std::size_t total = plan.ending == Ending::PeerDrop ? plan.stream.size() / 2 : plan.stream.size();
    std::size_t pos = 0;
    unsigned step = 0;
    bool open = true;
    while (open && pos < total) {
        std::size_t n = total - pos;
        if (plan.chunkPattern != 0) {
            n = (((plan.chunkPattern >> (step % 7)) & 7u) + 1) * ((plan.chunkPattern & 0x80) ? 61 : 1);
            n = std::min(n, total - pos);
        }
        open = SendAll(fd, plan.stream.data() + pos, n);
        pos += n;
        ++step;
    }
    st.written.store(true);
    Wake();

    if (plan.ending != Ending::PeerDrop) {
        const auto until = Clock::now() + kWaitDeadline;
        while (!st.closeNow.load() && Clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                uint8_t buf[512];
                if (::recv(fd, buf, sizeof buf, 0) <= 0) break;  // the client closed
            }
        }
    }
    if (plan.ending == Ending::PeerReset) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
        ::shutdown(fd, SHUT_WR);
        // Read until the client has closed its side too, so no connection outlives the input.
        const auto until = Clock::now() + kWaitDeadline;
        uint8_t buf[512];
        for (;;) {
            if (Clock::now() >= until) {
                ::close(fd);
                return fail("the client did not close after the peer did");
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
    }
    ::close(fd);
    st.done.store(true);
    Wake();
}

// ---- what the owner sees ----

struct OwnerLog {
    std::mutex mutex;
    std::vector<Bytes> messages;
    int notices = 0;
    bool firstNoticeServerClose = false;
};

void Pump(const std::function<bool()>& pred, const char* what) {
    if (!eng::PumpMainUntil(pred, kWaitDeadline)) Fail(what);
}

void RunOne(const PeerPlan& plan) {
    PeerState st;
    std::thread peer([&] { RunPeer(plan, st); });

    auto socket = std::make_shared<KcpTcpClientSocket>(kServerId);
    const std::weak_ptr<KcpTcpClientSocket> weak = socket;
    eng::CancellationTokenSource callerSrc;

    std::size_t after = 0;  // where the receive loop starts in the stream
    std::optional<RefFrame> reply;
    RefStatus replyStatus = RefStatus::Frame;
    if (plan.streamIsReply) {
        RefFrame f;
        replyStatus = RefRead(plan.stream, after, f);
        if (plan.ending == Ending::PeerDrop) {
            // Only half of the stream goes out: the reply is what that half holds.
            std::size_t half = 0;
            const std::span<const uint8_t> sent(plan.stream.data(), plan.stream.size() / 2);
            replyStatus = RefRead(sent, half, f);
            if (replyStatus == RefStatus::Frame) after = half;
        }
        if (replyStatus == RefStatus::Frame) reply = f;
    }

    auto connect = socket->Connect("127.0.0.1", g_port, 0, kConnectTimeoutSeconds, callerSrc.Token());
    Pump(
        [&] {
            // Without a complete reply the handshake can only end when the connection does.
            if (st.written.load() && plan.streamIsReply && replyStatus == RefStatus::Incomplete) st.closeNow.store(true);
            if (st.failure.load()) Fail(st.failure.load());
            return connect.IsCompleted();
        },
        "the handshake did not end");
    Check(!connect.IsFaulted(), "Connect failed instead of giving a result");
    const std::shared_ptr<ConnectResult> result = connect.Result();
    Check(result != nullptr, "Connect gave no result");
    Check(!result->haveNewGate(), "a result names another gateway");

    bool wantSuccess = true;
    bool wantReconnect = true;
    int64_t netId = kAckNetId;
    if (plan.streamIsReply) {
        wantSuccess = reply && reply->flag == 31;
        wantReconnect = !(reply && (reply->flag == 68 || reply->flag == 88));
        if (reply) netId = reply->netId;
    }
    Check(result->isSuccess == wantSuccess, "handshake success differs from the reply");
    Check(result->allowReconnect == wantReconnect, "reconnect permission differs from the reply");
    if (reply || !plan.streamIsReply) Check(socket->NetId() == netId, "the reply's net id was not taken");
    Check(!socket->isConnecting(), "still connecting after Connect");

    std::optional<eng::Task<void>> recv;
    std::optional<eng::Task<void>> heart;
    auto owner = std::make_shared<OwnerLog>();
    RefOutcome want;
    if (result->isSuccess) {
        want = RefReceive(plan.ending == Ending::PeerDrop
                              ? std::span<const uint8_t>(plan.stream.data(), plan.stream.size() / 2)
                              : std::span<const uint8_t>(plan.stream),
                          plan.streamIsReply ? after : 0, netId);
        OnReceiveNetPackFunc onRecv = [owner](std::span<const uint8_t> body) {
            std::lock_guard lock(owner->mutex);
            owner->messages.emplace_back(body.begin(), body.end());
            Wake();
        };
        AKcpSocket::OnSocketCloseFunc onClose = [owner](std::shared_ptr<AKcpSocket>, bool isServerClose) {
            {
                std::lock_guard lock(owner->mutex);
                if (owner->notices++ == 0) owner->firstNoticeServerClose = isServerClose;
            }
            Wake();
            return eng::CompletedTask();
        };
        recv.emplace(socket->StartRecv(onRecv, onClose));
        if (plan.forcedHeart && !plan.streamIsReply) heart.emplace(socket->HeartCheckImmediate(true));

        const auto delivered = [&] {
            std::lock_guard lock(owner->mutex);
            return std::make_pair(owner->messages.size(), owner->notices);
        };
        // Everything the stream holds has been handled once every expected body arrived (or the
        // stream itself closed the connection).
        Pump(
            [&] {
                if (st.failure.load()) Fail(st.failure.load());
                const auto [messages, notices] = delivered();
                if (notices > 0) return true;
                if (plan.ending == Ending::PeerDrop) return false;
                return st.written.load() && !want.closedByFrame && messages >= want.messages.size();
            },
            "the stream was not handled");
        if (delivered().second == 0) {
            if (plan.ending == Ending::ClientClose) socket->Close(false);
            else st.closeNow.store(true);
        }
        Pump([&] { return delivered().second > 0; }, "the owner was not told of the close");
        st.closeNow.store(true);
        Pump([&] { return recv->IsCompleted(); }, "the receive loop did not end");
    } else {
        st.closeNow.store(true);
    }

    Pump([&] { return st.done.load(); }, "the peer did not finish");
    peer.join();
    if (st.failure.load()) Fail(st.failure.load());

    if (result->isSuccess) {
        std::lock_guard lock(owner->mutex);
        // Also when the peer hung up right after its last bytes: what reached the socket before
        // the end of the stream is handled before the socket closes.
        Check(owner->messages == want.messages, "the bodies differ from the stream's");
        Check(owner->firstNoticeServerClose == want.serverClose, "the close cause differs from the stream's");
    }
    Check(socket->IsClose(), "the socket does not count as closed");

    // Every job of the socket ends and lets go of it.
    if (heart) Pump([&] { return heart->IsCompleted(); }, "the forced heartbeat check did not end");
    recv.reset();
    heart.reset();
    connect = eng::Task<std::shared_ptr<ConnectResult>>();
    socket.reset();
    Pump([&] { return weak.expired(); }, "a job of the socket still holds it");
    Pump([&] { return CountSockets() <= g_baseFds; }, "a socket outlived the input");
    Pump([&] { return CountEntries("/proc/self/task") <= g_baseThreads; }, "a thread outlived the input");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    eng::InstallMainThread();
    TaskExt::Init();
    eng::enginelog::SetOutputEnabled(false);
    eng::network::ForceReachability(eng::network::Reachability::LocalNetwork);
    static const std::filesystem::path data =
        std::filesystem::temp_directory_path() / ("gc-socket-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data);
    eng::app::SetPersistentDataPath(data.string());

    g_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(g_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(g_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(g_listenFd, 16) != 0)
        Fail("cannot listen on 127.0.0.1");
    socklen_t len = sizeof a;
    ::getsockname(g_listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    g_port = ntohs(a.sin_port);

    // Start the runtime's threads once (a first delay on the I/O thread, a first pool job), so
    // the baseline counts them.
    auto warm = eng::Delay(1ms);
    eng::PumpUntilDone(warm, 5s);
    auto job = [] { return 0; };
    auto onPool = eng::RunOnPool(job);
    eng::PumpUntilDone(onPool, 5s);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    if (g_baseThreads == 0) {
        // Taken at the first input: libFuzzer starts its own threads after the initialisation.
        g_baseFds = CountSockets();
        g_baseThreads = CountEntries("/proc/self/task");
    }
    PeerPlan plan;
    plan.streamIsReply = (data[0] & 1) != 0;
    plan.ending = static_cast<Ending>((data[0] >> 1) & 3);
    plan.forcedHeart = (data[0] & 8) != 0;
    plan.chunkPattern = data[1];
    plan.stream.assign(data + 2, data + size);
    RunOne(plan);
    return 0;
}
