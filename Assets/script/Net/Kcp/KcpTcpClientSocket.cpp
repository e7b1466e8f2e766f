#include "Assets/script/Net/Kcp/KcpTcpClientSocket.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "Assets/script/DebugerLog.h"
#include "Assets/script/Net/Kcp/FrameCodec.h"
#include "Assets/script/Net/Kcp/WireStamps.h"
#include "Engine/core/log.hpp"
#include "Engine/runtime/async.hpp"
#include "Engine/runtime/io.hpp"
#include "Engine/host/services.hpp"

namespace {

constexpr std::size_t kReadBufferSize = 10240;
// How long the socket reader waits, after the peer ended the stream, for the loop reading the
// pipe to handle the last frames and close the socket before it closes it itself.
constexpr std::chrono::milliseconds kDrainGrace{5000};

using Tcp = asio::ip::tcp;
using SocketPtr = std::shared_ptr<Tcp::socket>;

std::chrono::milliseconds secondsToMs(float seconds) {
    if (!(seconds > 0)) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<int64_t>(std::llround(static_cast<double>(seconds) * 1000.0)));
}

// asio's error categories are function-local statics that die at process exit while the I/O
// thread may still complete an aborted operation: compare codes without calling into them.
bool isCode(const asio::error_code& ec, int value, const asio::error_category& category) {
    return ec.value() == value && &ec.category() == &category;
}

// What the system said about a failed socket call, in the form of a cause ("connection reset by
// peer"). An error number of asio's system category is put into words by the standard library's
// category, which lives for the whole process (see isCode); others are only numbered.
std::string systemErrorText(int errorNumber) {
    std::string text = std::system_category().message(errorNumber);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}
std::string systemFailureText(const asio::error_code& ec) {
    if (&ec.category() != &asio::system_category()) return fmt::format("error {}", ec.value());
    return systemErrorText(ec.value());
}

// TCP connect on the I/O thread; yields the outcome as an error code (the failure is turned into
// text on the awaiting side, so no error object is shared between threads).
eng::Task<asio::error_code> asyncConnect(SocketPtr sock, Tcp::endpoint endpoint) {
    eng::TaskCompletionSource<asio::error_code> tcs;
    asio::post(eng::Io(), [sock, endpoint, tcs] {
        sock->async_connect(endpoint, [sock, tcs](const asio::error_code& ec) { tcs.TrySetResult(ec); });
    });
    return tcs.GetTask();
}

// What one read of the socket reader got: the count (0 when the peer closed) and the kernel's
// receive stamp of those bytes (realtime ns; 0 when none came). A failure travels as a value and
// is made an error on the awaiting side, like the connect's: an error object made on the I/O
// thread and read on another is freed by whichever thread lets go of it last, through a count
// inside the C++ runtime that ThreadSanitizer cannot see.
struct Received {
    std::size_t n = 0;
    int64_t stampNs = 0;
    int err = 0;              // errno of a failed receive
    asio::error_code waitError;  // a failed wait for readability
};

// I/O thread: one stamped receive into the buffer, or a wait for readability and another try.
// asio's reads pass no control messages on, so the reader receives on the descriptor itself;
// the socket object is only touched here, on the I/O thread, so a close cannot race it.
void receiveOnIo(SocketPtr sock, std::shared_ptr<std::vector<uint8_t>> buffer, eng::TaskCompletionSource<Received> tcs) {
    if (!sock->is_open()) {
        tcs.TrySetCanceled();
        return;
    }
    const WireStamps::Read r = WireStamps::ReceiveStamped(sock->native_handle(), buffer->data(), buffer->size());
    if (r.n >= 0) {
        tcs.TrySetResult(Received{static_cast<std::size_t>(r.n), r.stampNs});
        return;
    }
    if (r.err != EAGAIN && r.err != EWOULDBLOCK) {
        tcs.TrySetResult(Received{0, 0, r.err, {}});
        return;
    }
    sock->async_wait(Tcp::socket::wait_read, [sock, buffer, tcs](const asio::error_code& ec) {
        if (!ec) receiveOnIo(sock, buffer, tcs);
        else if (isCode(ec, asio::error::operation_aborted, asio::system_category())) tcs.TrySetCanceled();
        else tcs.TrySetResult(Received{0, 0, 0, ec});
    });
}

// Reads up to buffer.size() bytes, completing on the I/O thread. The token cancels the wait
// through asio, so the result comes only once the I/O thread no longer uses the buffer.
eng::Task<Received> asyncReceive(SocketPtr sock, std::shared_ptr<std::vector<uint8_t>> buffer,
                                 eng::CancellationToken token) {
    if (token.stop_requested()) throw eng::OperationCanceledException();
    eng::TaskCompletionSource<Received> tcs;
    asio::post(eng::Io(), [sock, buffer, tcs] { receiveOnIo(sock, buffer, tcs); });
    eng::CancellationRegistration registration(token, [sock] {
        asio::post(eng::Io(), [sock] {
            asio::error_code ec;
            sock->cancel(ec);
        });
    });
    Received got = co_await tcs.GetTask();
    if (got.err != 0) throw std::runtime_error(systemErrorText(got.err));
    if (got.waitError) throw std::runtime_error(systemFailureText(got.waitError));
    co_return got;
}

// The heart id in a HEART body: its first 4 bytes, big-endian (the body holds at least 4).
int32_t heartIdOf(std::span<const uint8_t> body) {
    return static_cast<int32_t>((static_cast<uint32_t>(body[0]) << 24) | (static_cast<uint32_t>(body[1]) << 16) |
                                (static_cast<uint32_t>(body[2]) << 8) | static_cast<uint32_t>(body[3]));
}

void closeOnIoThread(SocketPtr sock) {
    asio::post(eng::Io(), [sock] {
        asio::error_code ec;
        sock->close(ec);
    });
}

// Writes all of `bytes` to a (possibly non-blocking) stream socket, waiting for room when the
// kernel's buffer is full, for at most `timeout` in all. False on any failure (its error number in
// `error`) or the time-out. txStamp: the first send call asks the kernel for its transmit stamp.
bool writeAll(int fd, std::span<const uint8_t> bytes, std::chrono::milliseconds timeout, bool& timedOut, int& error,
              bool txStamp = false) {
    timedOut = false;
    error = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = txStamp && off == 0
                              ? WireStamps::SendWithTxStamp(fd, bytes.data(), bytes.size())
                              : ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timedOut = true;
                return false;
            }
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
            if (r < 0 && errno != EINTR) {
                error = errno;
                return false;
            }
            continue;  // room, an error or a hang-up: the next send tells which
        }
        error = n < 0 ? errno : 0;
        return false;
    }
    return true;
}

// A stamped HEART send made by the I/O thread for another thread. The kernel puts a send's
// transmit stamp on the socket's error queue and wakes whoever waits on the socket: the I/O
// thread, asleep in its poll. When another thread sends, that wake-up runs inside the send call,
// after the stamp and before the segment reaches the other end (7 to 15 us on the test VM, on
// loopback more than the link's own round trip), so the stamp comes out early by that much.
// Sent by the I/O thread, which is awake then, the stamp is followed by no wake-up.
struct IoThreadSend {
    enum class State { Queued, Taken, Done, Abandoned };
    std::mutex mutex;
    std::condition_variable done;
    State state = State::Queued;
    std::vector<uint8_t> bytes;
    uint64_t lastByte = 0;  // the stream offset of the last byte: the key of its stamp
    ssize_t n = 0;          // what the one non-blocking send call wrote, or -1
    int error = 0;
    int64_t beforeNs = 0;  // the clock right before the send call
    int64_t txNs = 0;      // the kernel's transmit stamp, when it was there after the call
};

// How long the sender waits for the I/O thread to take the send before it sends itself.
constexpr std::chrono::milliseconds kIoSendWait{200};

// I/O thread: one non-blocking send of the bytes with a stamp asked for, and the stamp.
void sendOnIo(Tcp::socket& sock, IoThreadSend& job) {
    {
        std::lock_guard lock(job.mutex);
        if (job.state != IoThreadSend::State::Queued) return;  // the sender went on without us
        job.state = IoThreadSend::State::Taken;
    }
    // The descriptor is open: the sender holds the socket's lock until the send is done, and the
    // close of the descriptor is posted here after it takes that lock.
    const int fd = sock.native_handle();
    job.beforeNs = WireStamps::RealtimeNs();
    job.n = WireStamps::SendWithTxStamp(fd, job.bytes.data(), job.bytes.size());
    job.error = job.n < 0 ? errno : 0;
    if (job.n == static_cast<ssize_t>(job.bytes.size())) job.txNs = WireStamps::TakeTxStamp(fd, job.lastByte);
    {
        std::lock_guard lock(job.mutex);
        job.state = IoThreadSend::State::Done;
    }
    job.done.notify_one();
}

// Hands the send to the I/O thread and waits for it. False when the I/O thread did not take it
// in time (or the caller is the I/O thread itself): the caller sends.
bool sendThroughIo(const SocketPtr& sock, const std::shared_ptr<IoThreadSend>& job) {
    if (eng::Io().get_executor().running_in_this_thread()) return false;
    auto run = [sock, job] { sendOnIo(*sock, *job); };
    asio::post(eng::Io(), run);
    std::unique_lock lock(job->mutex);
    if (job->done.wait_for(lock, kIoSendWait, [&] { return job->state == IoThreadSend::State::Done; })) return true;
    if (job->state == IoThreadSend::State::Queued) {
        job->state = IoThreadSend::State::Abandoned;
        return false;
    }
    job->done.wait(lock, [&] { return job->state == IoThreadSend::State::Done; });  // under way: a moment
    return true;
}

}  // namespace

KcpTcpClientSocket::KcpTcpClientSocket(int32_t serverId) { ServerId(serverId); }

KcpTcpClientSocket::~KcpTcpClientSocket() {
    // Only reached when nothing runs for this socket any more; release what an unclosed socket holds.
    if (socket) closeOnIoThread(std::move(socket));
    if (dataPipe) {
        dataPipe->CompleteReader();
        dataPipe->CompleteWriter();
    }
}

std::shared_ptr<KcpTcpClientSocket> KcpTcpClientSocket::selfPtr() {
    return std::static_pointer_cast<KcpTcpClientSocket>(shared_from_this());
}

std::shared_ptr<Tcp::socket> KcpTcpClientSocket::createSockect(const std::string& ip, int32_t port,
                                                              Tcp::endpoint& remoteEndPoint) {
    try {
        remoteEndPoint = ResolveEndPoint(ip, port);
        auto sock = std::make_shared<Tcp::socket>(eng::Io());
        sock->open(remoteEndPoint.protocol());
        return sock;
    } catch (const std::exception& e) {
        eng::host::Get().WriteLog(eng::LogType::Error,
                              std::string(e.what()) + "\n" + "  at KcpTcpClientSocket::createSockect(" + ip + ", " +
                                  std::to_string(port) + ")");
        return nullptr;
    }
}

eng::Task<std::shared_ptr<ConnectResult>> KcpTcpClientSocket::Connect(std::string ip, int32_t port, int64_t netId,
                                                                      float timeout,
                                                                      eng::CancellationToken cancelToken) {
    auto self = selfPtr();
    {
        std::lock_guard lock(socketLock);
        saveIp = ip;
    }
    struct ConnectingGuard {
        KcpTcpClientSocket* s;
        ~ConnectingGuard() { s->isConnecting(false); }
    } connectingGuard{this};
    isConnecting(true);
    NetId(netId);

    Tcp::endpoint endpoint;
    SocketPtr sock = createSockect(ip, port, endpoint);
    if (!sock) co_return std::make_shared<ConnectResult>(false, true);
    {
        std::lock_guard lock(socketLock);
        socket = sock;
        std::lock_guard fd(fdLock);
        nativeFd = sock->native_handle();
    }
    {
        asio::error_code ec;
        sock->set_option(Tcp::no_delay(true), ec);
    }
    auto retResult = std::make_shared<ConnectResult>(false, true);
    const auto timeoutMs = secondsToMs(timeout);

    std::string connectFailure;
    try {
        auto connectTask = asyncConnect(sock, endpoint);
        auto delayTask = eng::Delay(timeoutMs, cancelToken);
        const int first = co_await eng::WhenAny(connectTask, delayTask);
        if (first == 1) {
            Close(false);
            co_return retResult;
        }
        const asio::error_code ec = co_await connectTask;
        if (ec) connectFailure = "connect failed: " + ec.message();
    } catch (const std::exception& e) {
        connectFailure = e.what();
    }
    if (!connectFailure.empty()) {
        Base::DebugerLog::Err(connectFailure);
        Close(false);
        co_return retResult;
    }
    {
        std::lock_guard fd(fdLock);
        connected = nativeFd >= 0;
    }

    auto pipe = std::make_shared<eng::BytePipe>();
    {
        std::lock_guard lock(socketLock);
        if (socket) dataPipe = pipe;
    }
    eng::FireAndForget(ReadSocketData());
    Send(TempNetPackage(NetPackageFlag::SYN, NetId(), ServerId()));

    eng::CancellationTokenSource cmpSrc(timeoutMs);
    if (cancelToken.stop_requested()) {
        retResult->allowReconnect = false;
        co_return retResult;
    }
    {
        eng::CancellationRegistration onCallerCancel(cancelToken, [cmpSrc]() mutable { cmpSrc.Cancel(); });
        // Why the handshake failed where no reply says it, for the line that names it (empty:
        // it did not, the gateway refused, or the caller cancelled the attempt).
        std::string failure;
        const auto onReply = [this, &retResult, &failure](const TempNetPackage& p) {
            NetId(p.netId);
            switch (p.flag) {
                case NetPackageFlag::ACK:
                    Base::DebugerLog::Log("tcp connect success..");
                    retResult->isSuccess = true;
                    break;
                case NetPackageFlag::NO_GATE_CONNECT:
                    retResult->isSuccess = false;
                    retResult->allowReconnect = true;
                    break;
                case NetPackageFlag::NO_INNER_SERVER:
                case NetPackageFlag::CLOSE:
                    retResult->isSuccess = false;
                    retResult->allowReconnect = false;
                    break;
                default:
                    failure = "the first frame is no reply to SYN (" + p.ToString() + ")";
                    break;
            }
        };
        bool gotFrame = false, ended = false, timedOut = false;
        std::size_t received = 0;  // bytes of an incomplete reply
        try {
            for (;;) {
                if (cancelSrc.IsCancellationRequested()) {
                    ended = true;  // the socket was closed (a failed SYN, say)
                    break;
                }
                const eng::PipeReadResult read = co_await pipe->ReadAsync(cmpSrc.Token());
                const eng::ByteSequence buffer = read.buffer;
                eng::ByteSequence input = buffer;
                received = buffer.Length();
                gotFrame = TryParseNetPack(input, onReply);
                const std::size_t consumed = buffer.Length() - input.Length();
                // After the reply, what follows it stays unexamined, so the receive loop's first
                // read hands it on at once instead of waiting for further bytes.
                pipe->AdvanceTo(consumed, gotFrame ? consumed : buffer.Length());
                streamParsed += consumed;
                if (gotFrame) break;
                if (read.isCompleted) {
                    ended = true;  // the stream ended (the socket reader completed the pipe)
                    break;
                }
            }
        } catch (const eng::OperationCanceledException&) {
            timedOut = true;  // or the caller cancelled: then nothing is said
        } catch (const std::exception& e) {
            failure = e.what();  // a malformed reply
        } catch (...) {
            failure = "unknown failure";
        }
        if (failure.empty() && !gotFrame) {
            const std::string part = received > 0 ? fmt::format(" ({} bytes of it received)", received) : "";
            if (ended) {
                const std::string cause = CloseCause();
                failure = "the connection ended before a complete reply" + part + (cause.empty() ? "" : ": " + cause);
            } else if (timedOut) {
                failure = fmt::format("no complete reply within {:g} s", static_cast<double>(timeout)) + part;
            }
        }
        if (!failure.empty() && !cancelToken.stop_requested()) Base::DebugerLog::Err("handshake failed: " + failure);
    }
    if (!retResult->isSuccess) Close(false);
    co_return retResult;
}

eng::Task<void> KcpTcpClientSocket::ReadSocketData() {
    auto self = selfPtr();
    SocketPtr sock;
    std::shared_ptr<eng::BytePipe> pipe;
    {
        std::lock_guard lock(socketLock);
        sock = socket;
        pipe = dataPipe;
    }
    auto buffer = std::make_shared<std::vector<uint8_t>>(kReadBufferSize);
    const auto token = cancelSrc.Token();
    try {
        if (sock && pipe) {
            while (!token.stop_requested() && !IsClose()) {
                const Received got = co_await asyncReceive(sock, buffer, token);
                if (got.n == 0) {
                    noteCloseCause("peer closed the connection");
                    break;
                }
                streamReceived += got.n;
                arrivals.Note(streamReceived, got.stampNs);
                pipe->Write(std::span<const uint8_t>(buffer->data(), got.n));
                const eng::PipeFlushResult flushed = co_await pipe->FlushAsync();
                if (flushed.isCompleted) break;
            }
        }
    } catch (const std::exception& e) {
        // A failed or cancelled read ends the reader.
        if (!token.stop_requested()) noteCloseCause(std::string("read failed: ") + e.what());
    } catch (...) {
    }
    // When the peer ended the stream, frames it sent last (a close notice, typically) may still
    // wait in the pipe. Completing the pipe's writer lets the loop that reads it (the handshake,
    // then the receive loop) handle them first and close the socket after them, so a close by
    // the server is not reported as a lost link. The reader then closes too, as every ending
    // loop does; should nobody read the pipe, it closes after kDrainGrace.
    if (!token.stop_requested() && pipe) {
        bool completed = false;
        try {
            pipe->CompleteWriter();
            completed = true;
        } catch (...) {
        }
        if (completed) {
            try {
                co_await eng::Delay(kDrainGrace, token);
            } catch (...) {
                // closed by the loop that drained the pipe
            }
        }
    }
    Close(false);
}

bool KcpTcpClientSocket::TryParseNetPack(eng::ByteSequence& input, const ReceiveFunc& onPack) {
    const FrameReadResult r = FrameCodec::Read(input, parseScratch);
    if (!r.HasFrame()) return false;
    if (r.flag == NetPackageFlag::HEART && r.heartId) Base::DebugerLog::Log("received heartbeat... " + std::to_string(*r.heartId));
    onPack(r.Package());
    input = input.Slice(r.consumed);
    return true;
}

eng::Task<void> KcpTcpClientSocket::StartRecv(OnReceiveNetPackFunc onRecvFunc, OnSocketCloseFunc onSocketClose) {
    auto self = selfPtr();
    {
        std::lock_guard lock(socketLock);
        onClose = std::move(onSocketClose);
        onRecv = std::move(onRecvFunc);
        // The kernel's stamps serve the heartbeat, which starts with the receive loop. Switched
        // on here rather than for the handshake: the first stamped socket of the system turns the
        // kernel's stamping on (about 100 us on the test VM), which the connect need not wait for.
        // Under the lock, so no send runs between the switch and the start of the send stamps'
        // keys; the gateway has read (and acknowledged) the SYN, so the keys start at our next
        // byte. Refused: the HEART's send is stamped by the clock and its echo by the console's
        // own measurement.
        std::lock_guard fd(fdLock);
        if (connected) {
            txStamps = WireStamps::Enable(nativeFd);
            bytesSent = 0;
        }
    }
    auto loop = [self] { return self->receiveLoop(); };  // named: see AKcpSocket::HeartCheckImmediate
    co_await eng::RunOnPool(loop);
}

eng::Task<void> KcpTcpClientSocket::receiveLoop() {
    auto self = selfPtr();
    eng::FireAndForget(StartHeartAsync());
    const auto token = cancelSrc.Token();
    std::shared_ptr<eng::BytePipe> pipe;
    {
        std::lock_guard lock(socketLock);
        pipe = dataPipe;
    }
    try {
        if (!pipe) throw eng::PipeStateError("the connection is closed");
        // Each frame goes out with the receive stamp of the chunk that brought its last byte.
        uint64_t frameStart = 0;  // stream position of the frame being parsed
        const ReceiveFunc dispatch = [this, &frameStart](const TempNetPackage& p) {
            OnRecvPackage(p, arrivals.StampAt(frameStart + FrameCodec::FrameSize(p)));
        };
        for (;;) {
            const eng::PipeReadResult read = co_await pipe->ReadAsync(token);
            const eng::ByteSequence buffer = read.buffer;
            eng::ByteSequence input = buffer;
            for (;;) {
                frameStart = streamParsed + (buffer.Length() - input.Length());
                if (token.stop_requested() || !TryParseNetPack(input, dispatch)) break;
            }
            pipe->AdvanceTo(buffer.Length() - input.Length(), buffer.Length());
            streamParsed += buffer.Length() - input.Length();
            // A close (a close notice this loop dispatched, or the owner's) ends the loop as a
            // cancelled read would, so that its line below tells why; the end of the stream that
            // follows a close notice is then no news.
            eng::ThrowIfCancellationRequested(token);
            if (read.isCompleted) throw eng::PipeStateError("the connection ended");
        }
    } catch (const std::exception& e) {
        Base::DebugerLog::Log(e.what());
        if (!token.stop_requested()) noteCloseCause(e.what());
    }
    if (pipe) pipe->CompleteReader();
    Close(false);
}

void KcpTcpClientSocket::Send(const TempNetPackage& package) {
    const std::vector<uint8_t> frame = FrameCodec::Write(package);
    const bool heart = package.flag == NetPackageFlag::HEART && package.body.size() >= 4;
    bool failed = false;
    bool timedOut = false;
    int error = 0;
    {
        std::lock_guard lock(socketLock);
        int fd = -1;
        if (socket) {
            std::lock_guard fdGuard(fdLock);
            fd = nativeFd;
        }
        // The descriptor stays open while we hold the socket's lock: Close releases it only
        // after taking the lock.
        bool txStamp = heart && txStamps;
        // The clock is read right before the send call; the kernel's transmit stamp, when it is
        // there once the call returns, is closer still to the wire and replaces it.
        int64_t sentNs = 0;
        std::size_t written = 0;
        if (txStamp && fd >= 0) {
            auto job = std::make_shared<IoThreadSend>();
            job->bytes = frame;
            job->lastByte = bytesSent + frame.size() - 1;
            if (sendThroughIo(socket, job)) {
                if (job->n > 0) {
                    // Asked for once: the rest of a partial send goes out unstamped.
                    txStamp = false;
                    written = static_cast<std::size_t>(job->n);
                    sentNs = job->txNs != 0 ? job->txNs : job->beforeNs;
                } else if (job->error != EAGAIN && job->error != EWOULDBLOCK && job->error != EINTR) {
                    failed = true;
                    error = job->error;
                }
                // No room in the kernel's buffer: the send below waits for it and is stamped.
            }
        }
        if (heart && sentNs == 0) sentNs = HeartRealtimeNs();
        if (!failed && written < frame.size())
            failed = fd < 0 || !writeAll(fd, std::span<const uint8_t>(frame).subspan(written), kSendTimeout, timedOut,
                                         error, txStamp);
        if (!failed) bytesSent += frame.size();
        if (txStamp && !failed) {
            if (const int64_t tx = WireStamps::TakeTxStamp(fd, bytesSent - 1)) sentNs = tx;
        }
        if (heart && !failed) NoteHeartSent(heartIdOf(package.body), sentNs);
    }
    if (timedOut)
        Base::DebugerLog::Wrn(fmt::format("send stalled for {} ms, the peer is not reading: closing", kSendTimeout.count()));
    if (failed) {
        noteCloseCause(timedOut ? std::string("send stalled, the peer is not reading")
                       : error != 0 ? "send failed: " + systemErrorText(error)
                                    : std::string("send failed"));
        Close(false);
    }
}

void KcpTcpClientSocket::shutdownTransport() noexcept {
    std::lock_guard fd(fdLock);
    if (nativeFd >= 0) ::shutdown(nativeFd, SHUT_RDWR);
    shutDown = true;
}

void KcpTcpClientSocket::Close(bool isServerClose) {
    // The loops that end after a close by the server report again from other threads, and one
    // of those reports may reach the owner first (the shutdown below wakes them before this call
    // has the lock): every notice from now on carries the server close.
    if (isServerClose) closedByServer.store(true);
    // Before the lock: a Send blocked on a full buffer holds the lock, and the shutdown makes it
    // fail at once so that this close does not wait for it.
    shutdownTransport();
    std::lock_guard lock(socketLock);
    try {
        if (socket) {
            Base::DebugerLog::Log("close connection layer...." + saveIp);
            AKcpSocket::Close(false);
            SocketPtr sock = std::move(socket);
            {
                std::lock_guard fd(fdLock);
                nativeFd = -1;
                connected = false;
            }
            closeOnIoThread(std::move(sock));
        }
        // The writer side only: no more bytes, and a read waiting for them ends. The reader side
        // belongs to the loop that reads the pipe, which may be in the middle of a buffer (it is
        // this close's caller when it dispatched a close notice): it completes the side itself
        // when it leaves, after its last AdvanceTo.
        if (dataPipe) dataPipe->CompleteWriter();
    } catch (...) {
        // Closing never fails; the owner is told all the same.
    }
    dataPipe.reset();
    socket.reset();
    if (onClose) {
        try {
            eng::FireAndForget(onClose(shared_from_this(), closedByServer.load()));
        } catch (...) {
        }
    }
}

std::optional<TcpInfoSample> KcpTcpClientSocket::ReadTcpInfoSample() {
    std::lock_guard fd(fdLock);
    return connected ? ReadTcpInfo(nativeFd) : std::nullopt;
}

bool KcpTcpClientSocket::IsClose() {
    if (isConnecting()) return false;
    bool peerClosed = false;
    int failure = 0;  // the peek's error number: the socket's pending error, which it consumed
    {
        std::lock_guard fd(fdLock);
        // Once Close has shut the descriptor down, it polls readable with nothing to read, as if
        // the peer had ended the stream: the link is closing, and not by the peer.
        if (nativeFd < 0 || !connected || shutDown) return true;
        pollfd p{nativeFd, POLLIN, 0};
        int r = ::poll(&p, 1, 1);
        // A signal is no fault of the socket: look again without waiting (a waiting retry could
        // be interrupted over and over).
        while (r < 0 && errno == EINTR) r = ::poll(&p, 1, 0);
        if (r < 0) return true;
        if (r == 0) return false;
        // Readable: bytes are waiting, or the peer closed. The receive loop may have taken the
        // bytes that woke the poll since, so "no bytes now" alone does not mean closed; a peek
        // that reads the end of the stream does (and consumes nothing otherwise).
        uint8_t next = 0;
        ssize_t n = ::recv(nativeFd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR) n = ::recv(nativeFd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return false;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n < 0) failure = errno;
        else peerClosed = true;
    }
    if (failure != 0) {
        noteCloseCause("read failed: " + systemErrorText(failure));
    } else if (peerClosed) {
        noteCloseCause("peer closed the connection");
        eng::host::Get().WriteLog(eng::LogType::Error, "Poll.... ................end");
    }
    return true;
}
