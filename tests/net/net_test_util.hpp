#pragma once
// Shared pieces of the gateway connection tests: frames built by hand (independent of the code
// under test), a console that captures log lines, a recorder of engine error lines, and a raw
// loopback peer with scripted behaviour for cases the simulator does not cover.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Engine/core/log.hpp"
#include "Engine/core/network.hpp"
#include "tests/support/test_support.hpp"

namespace nettest {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline void PutBE(Bytes& out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint64_t GetBE(const uint8_t* p, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

inline Bytes Frame(uint8_t flag, int64_t netId, int32_t serverId, const Bytes& body = {}) {
    Bytes out;
    PutBE(out, static_cast<uint32_t>(13 + body.size()), 4);
    out.push_back(flag);
    PutBE(out, static_cast<uint64_t>(netId), 8);
    PutBE(out, static_cast<uint32_t>(serverId), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes HeartBody(int32_t heartId) {
    Bytes b;
    PutBE(b, static_cast<uint32_t>(heartId), 4);
    b.resize(30, 0);
    return b;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- log capture ----

enum class Level { Log, Wrn, Err };

struct LogLine {
    Level level;
    std::string text;
};

// Engine log lines written on the main thread (the engine raises its event only there).
inline std::mutex& EngineLinesMutex() {
    static std::mutex m;
    return m;
}
inline std::vector<std::string>& EngineLines() {
    static std::vector<std::string> lines;
    return lines;
}
inline void RecordEngineLine(const std::string& message, const std::string&, eng::LogType type) {
    if (type != eng::LogType::Error) return;
    std::lock_guard lock(EngineLinesMutex());
    EngineLines().push_back(message);
}

// A console that captures log lines, the network forced reachable, and engine error lines
// recorded. Each test gets the state fresh.
class NetFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Base::Debuger::Enabled(true);
        Base::Debuger::SetWorking();
        Base::Debuger::logToConsole.store(false);
        Base::Debuger::saveLogCout.store(5000);
        ClearLines();
        eng::network::ForceReachability(eng::network::Reachability::LocalNetwork);
        eng::enginelog::AddHandler(&RecordEngineLine);
        {
            std::lock_guard lock(EngineLinesMutex());
            EngineLines().clear();
        }
    }
    void TearDown() override {
        eng::enginelog::RemoveHandler(&RecordEngineLine);
        eng::network::ForceReachability(eng::network::Reachability::LocalNetwork);
    }

    static void ClearLines() {
        std::lock_guard lock(Base::Debuger::toLogQueueLock);
        Base::Debuger::toLogQueue.clear();
    }

    static std::vector<LogLine> Lines() {
        std::vector<LogLine> out;
        std::lock_guard lock(Base::Debuger::toLogQueueLock);
        for (const auto& [line, color] : Base::Debuger::toLogQueue) {
            Level level = Level::Log;
            if (color == Base::Debuger::colorWrn) level = Level::Wrn;
            else if (color == Base::Debuger::colorErr) level = Level::Err;
            // "[HH:mm:ss.fff] " is 15 characters.
            out.push_back({level, line.size() >= 15 ? line.substr(15) : line});
        }
        return out;
    }

    // Lines that contain `part`, optionally of one level.
    static std::vector<LogLine> Matching(const std::string& part, std::optional<Level> level = std::nullopt) {
        std::vector<LogLine> out;
        for (auto& l : Lines())
            if (l.text.find(part) != std::string::npos && (!level || l.level == *level)) out.push_back(l);
        return out;
    }
    static int Count(const std::string& part, std::optional<Level> level = std::nullopt) {
        return static_cast<int>(Matching(part, level).size());
    }
    // Index of the first line that starts with `prefix`, -1 when there is none.
    static int IndexOf(const std::string& prefix, int from = 0) {
        const auto lines = Lines();
        for (int i = from; i < static_cast<int>(lines.size()); ++i)
            if (lines[i].text.rfind(prefix, 0) == 0) return i;
        return -1;
    }

    static std::vector<std::string> EngineErrors() {
        std::lock_guard lock(EngineLinesMutex());
        return EngineLines();
    }

    static bool WaitForLine(const std::string& part, std::chrono::milliseconds timeout,
                            std::optional<Level> level = std::nullopt) {
        return gc::test::PumpUntil([&] { return Count(part, level) > 0; }, timeout);
    }
};

// ---- raw loopback peer ----

// One accepted connection, driven by a script on the peer's thread.
class RawConn {
public:
    RawConn(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    ~RawConn() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;

    int Fd() const { return fd_; }

    // Reads exactly n bytes; false on EOF, error, stop or time-out.
    bool ReadExact(std::size_t n, Bytes& out, std::chrono::milliseconds timeout = 5s) {
        out.resize(n);
        std::size_t got = 0;
        const auto deadline = Clock::now() + timeout;
        while (got < n) {
            if (stop_ || Clock::now() >= deadline) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    struct Rx {
        int32_t length = 0;
        uint8_t flag = 0;
        int64_t netId = 0;
        int32_t serverId = 0;
        Bytes body;
    };
    std::optional<Rx> ReadFrame(std::chrono::milliseconds timeout = 5s) {
        Bytes head;
        if (!ReadExact(17, head, timeout)) return std::nullopt;
        Rx f;
        f.length = static_cast<int32_t>(GetBE(head.data(), 4));
        f.flag = head[4];
        f.netId = static_cast<int64_t>(GetBE(head.data() + 5, 8));
        f.serverId = static_cast<int32_t>(GetBE(head.data() + 13, 4));
        if (f.length > 13 && !ReadExact(static_cast<std::size_t>(f.length - 13), f.body, timeout)) return std::nullopt;
        return f;
    }

    bool SendAll(const Bytes& b) {
        std::size_t off = 0;
        while (off < b.size()) {
            const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads and drops bytes until the client closes, the peer is stopped, or the time passes.
    // True when the client closed.
    bool DrainUntilClosed(std::chrono::milliseconds timeout = 30s) {
        const auto deadline = Clock::now() + timeout;
        uint8_t buf[4096];
        while (!stop_ && Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r <= 0) return true;
        }
        return false;
    }

    // Ends the connection with a reset (RST) instead of an orderly close.
    void Reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }
    void Close() {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    const std::atomic<bool>& stop_;
};

// A listener on 127.0.0.1 that runs a script for each accepted connection, one after another,
// on its own thread. Stop() (or the destructor) ends scripts that honour the stop flag.
class RawPeer {
public:
    using Script = std::function<void(RawConn&)>;

    explicit RawPeer(int backlog = 16) {
        listen_ = gc::test::ListenOnLoopback(backlog, port_, "raw peer");
    }
    ~RawPeer() { Stop(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    uint16_t Port() const { return port_; }
    int ListenFd() const { return listen_; }

    void Serve(Script script, int connections = 1) {
        thread_ = std::thread([this, script = std::move(script), connections] {
            for (int i = 0; i < connections && !stop_; ++i) {
                int fd = -1;
                while (!stop_) {
                    pollfd p{listen_, POLLIN, 0};
                    if (::poll(&p, 1, 20) > 0) {
                        fd = ::accept(listen_, nullptr, nullptr);
                        if (fd >= 0) break;
                    }
                }
                if (fd < 0) return;
                ++accepted;
                RawConn conn(fd, stop_);
                script(conn);
                ++finished;
            }
        });
    }

    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) ::close(listen_);
        listen_ = -1;
    }

    std::atomic<int> accepted{0};
    std::atomic<int> finished{0};

private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A loopback port with nothing listening on it (bound, then released).
inline uint16_t ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace nettest
