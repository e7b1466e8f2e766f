#pragma once
// The gateway socket over one TCP connection: resolve and connect with a time-out, the SYN
// handshake, a reader that pumps received bytes into a byte pipe, a receive loop that cuts the
// piped bytes into frames and dispatches them, frame writes, and the close that tells the owner.
//
// Threads: the channel runs Connect on the main thread, so the handshake and the socket reader
// resume there (the reader's readability poll runs on the main thread too). The receive loop,
// the frame parser and the dispatch run on pool workers. Send runs on its caller's thread; Close
// on whichever thread notices the end. asio objects are touched only on the I/O thread (their
// operations are posted there); Send writes through the native descriptor under the socket's lock.
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Assets/script/Net/Kcp/AKcpSocket.h"
#include "Assets/script/Net/Kcp/FrameCodec.h"
#include "Assets/script/Net/Kcp/WireStamps.h"
#include "Engine/io/byte_pipe.hpp"
#include "Engine/io/byte_sequence.hpp"

class KcpTcpClientSocket : public AKcpSocket {
public:
    // Takes each parsed packet; its body is valid only during the call.
    using ReceiveFunc = std::function<void(const TempNetPackage& package)>;

    // The largest accepted frame length field: the limit the frame reader applies.
    static constexpr int32_t MAX_RECV_SIZE = FrameCodec::MAX_RECV_SIZE;
    // A write that cannot hand its whole frame to the kernel within this time (the peer stopped
    // reading and every buffer is full) fails, and the socket closes.
    static constexpr std::chrono::milliseconds kSendTimeout{5000};

    explicit KcpTcpClientSocket(int32_t serverId);
    ~KcpTcpClientSocket() override;

    // Connect and handshake; see the outcomes in the .cpp. `timeout` (seconds) bounds the TCP
    // connect and, separately, the wait for the gateway's reply; the caller's token cancels both.
    // Never fails for network reasons: the outcome is the ConnectResult. Resumes on the caller's
    // executor (the main thread for the channel).
    [[nodiscard]] eng::Task<std::shared_ptr<ConnectResult>> Connect(std::string ip, int32_t port, int64_t netId,
                                                                    float timeout,
                                                                    eng::CancellationToken cancelToken) override;
    // One frame in one buffer, written whole under the socket's lock. Any failure (closed socket,
    // broken connection, the send time-out) closes the socket; nothing reaches the caller.
    void Send(const TempNetPackage& package) override;
    // Releases the connection and the pipe, then notifies the owner (on every call, under the
    // lock; once a call said isServerClose, every later notice says so too). Any thread, any
    // number of times. Shuts the descriptor down before taking the lock,
    // so a Send blocked on a peer that stopped reading fails at once instead of holding the lock.
    void Close(bool isServerClose) override;
    // False while connecting; true without a connected socket, once a Close has shut it down, or
    // when the socket polls readable (1 ms) with no byte available: the peer closed, and only
    // then the engine's error log gets "Poll.... ................end".
    bool IsClose() override;
    // Stores the callbacks, then runs the receive loop (and with it the heartbeat) on the pool;
    // the task ends when the receive loop ends.
    [[nodiscard]] eng::Task<void> StartRecv(OnReceiveNetPackFunc onRecv, OnSocketCloseFunc onSocketClose) override;

protected:
    // TCP_INFO of the connection while it is connected.
    std::optional<TcpInfoSample> ReadTcpInfoSample() override;

private:
    std::shared_ptr<asio::ip::tcp::socket> createSockect(const std::string& ip, int32_t port,
                                                         asio::ip::tcp::endpoint& remoteEndPoint);
    // The socket reader: TCP bytes into the pipe until the end, then Close(false).
    eng::Task<void> ReadSocketData();
    // One frame from the front of `input`: false (input unchanged) when none is complete; throws
    // the frame reader's failure for a malformed one; else hands the packet on, moves `input` past
    // the frame and returns true.
    bool TryParseNetPack(eng::ByteSequence& input, const ReceiveFunc& onPack);
    eng::Task<void> receiveLoop();
    void shutdownTransport() noexcept;
    std::shared_ptr<KcpTcpClientSocket> selfPtr();

    // Guarded by socketLock:
    std::shared_ptr<asio::ip::tcp::socket> socket;
    std::shared_ptr<eng::BytePipe> dataPipe;
    std::string saveIp;
    uint64_t bytesSent = 0;  // written since the stamps were switched on (their keys; StartRecv)
    std::atomic<bool> txStamps{false};  // the kernel stamps HEART sends (switched on by StartRecv)

    // The descriptor for the readability poll and the wake-up shutdown; -1 once closed. Guarded
    // by fdLock (a leaf lock: nothing else is taken while holding it).
    std::mutex fdLock;
    int nativeFd = -1;
    bool connected = false;
    bool shutDown = false;  // Close shut the descriptor down (its end of stream is our own)

    std::atomic<bool> closedByServer{false};  // a Close(true) began: every later notice reports it

    std::vector<uint8_t> parseScratch;  // the parser's body copy; one parsing loop at a time

    // Receive stamps by stream position: the socket reader notes each chunk it pipes on
    // (streamReceived: bytes read so far, reader only); the loop reading the pipe (the handshake,
    // then the receive loop; one at a time) looks up the chunk that completed each frame
    // (streamParsed: bytes consumed from the pipe so far).
    WireStamps::ArrivalLog arrivals;
    uint64_t streamReceived = 0;
    uint64_t streamParsed = 0;
};
