// How true the heartbeat round trip is: the round trips the socket reports set against a packet
// capture of the same run on loopback. An AF_PACKET socket of our own (root) takes every TCP
// segment to and from the simulator's port with the kernel's stamp, as a capture program would
// (the copy the loopback device receives; its outgoing copy is skipped, as capture programs do).
// Each HEART frame sent is paired with the echo of the same heart id; wire round trip = stamp of
// the segment completing the echo minus that of the segment completing the HEART.
//
// The simulator is a child process (gateway-sim beside this executable), so that the CPU time
// of this process is the console's: the socket, its threads and the main thread that pumps.
// The capture thread's own CPU time is taken out.
//
// Runs: forced checks back to back (a fast pace), the socket's own heartbeat loop (every 5 s,
// as in real use), and the fast pace again with every other core busy (child processes that
// spin). Counters: reported minus wire, median and p99 (us), the wire median (us), CPU time per
// heartbeat (us), and the heartbeats that fell back to the console's own measurement.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Net/Kcp/KcpTcpClientSocket.h"
#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/core/log.hpp"
#include "Engine/core/network.hpp"
#include "Engine/runtime/async.hpp"
#include "Engine/runtime/executor.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
constexpr uint8_t kHeartFlag = 39;

int64_t nsOf(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

double cpuSecondsOfProcess() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(nsOf(ts)) / 1e9;
}

// ---- the simulator as a child process ----

struct SimProcess {
    pid_t pid = -1;
    uint16_t port = 0;

    bool Start() {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return false;
        self[n] = 0;
        std::string path(self);
        path = path.substr(0, path.rfind('/')) + "/gateway-sim";
        int out[2];
        if (::pipe(out) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::string listen = "127.0.0.1:0";
        char* argv[] = {path.data(), const_cast<char*>("--listen"), listen.data(), nullptr};
        const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            return false;
        }
        // "listening 127.0.0.1:PORT"
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        const auto colon = line.rfind(':');
        if (colon == std::string::npos) return false;
        port = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
        return port != 0;
    }
    ~SimProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Every other core busy: one spinning child process per core but one.
struct BusyCores {
    std::vector<pid_t> pids;
    explicit BusyCores(bool on) {
        if (!on) return;
        const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
        for (long i = 0; i + 1 < cores; ++i) {
            const pid_t p = ::fork();
            if (p == 0) {
                volatile uint64_t x = 0;
                for (;;) x = x + 1;
            }
            if (p > 0) pids.push_back(p);
        }
    }
    ~BusyCores() {
        for (pid_t p : pids) ::kill(p, SIGKILL);
        for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    }
};

// ---- the capture ----

// HEART frames on the loopback wire, by heart id: when the segment that completed each one
// arrived, to the simulator (sent) and from it (echo).
class LoopbackCapture {
public:
    bool Start(uint16_t simPort) {
        port_ = simPort;
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
        if (fd_ < 0) return false;
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ETH_P_ALL);
        a.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        const int on = 1;
        timeval tv{0, 100'000};
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    ~LoopbackCapture() { Stop(); }

    std::map<int32_t, int64_t> Sent() {
        std::lock_guard lock(mutex_);
        return toSim_.hearts;
    }
    std::map<int32_t, int64_t> Echoed() {
        std::lock_guard lock(mutex_);
        return fromSim_.hearts;
    }
    double CpuSeconds() const { return cpuSeconds_.load(); }

private:
    // One direction of the TCP stream, reassembled in order, cut into frames.
    struct Stream {
        bool started = false;
        uint32_t nextSeq = 0;
        std::vector<uint8_t> bytes;
        std::map<int32_t, int64_t> hearts;

        void Add(uint32_t seq, const uint8_t* p, std::size_t n, int64_t stampNs) {
            if (!started) {
                started = true;
                nextSeq = seq;
            }
            const int32_t ahead = static_cast<int32_t>(seq - nextSeq);
            if (ahead > 0) {  // a gap: start over at this segment
                bytes.clear();
                nextSeq = seq;
            } else if (ahead < 0) {  // a copy sent again: keep only what is new
                const auto skip = static_cast<std::size_t>(-ahead);
                if (skip >= n) return;
                p += skip;
                n -= skip;
            }
            bytes.insert(bytes.end(), p, p + n);
            nextSeq += static_cast<uint32_t>(n);
            std::size_t at = 0;
            while (bytes.size() - at >= 17) {
                const uint32_t len = (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
                                     (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
                if (bytes.size() - at < 4 + len) break;
                if (bytes[at + 4] == kHeartFlag && len >= 17) {
                    const uint8_t* b = &bytes[at + 17];
                    const auto id = static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                                                         (uint32_t{b[2]} << 8) | b[3]);
                    hearts.emplace(id, stampNs);
                }
                at += 4 + len;
            }
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        }
    };

    void run() {
        std::vector<uint8_t> buf(65536);
        alignas(cmsghdr) char control[256];
        while (!stop_) {
            sockaddr_ll from{};
            iovec iov{buf.data(), buf.size()};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, 0);
            if (n <= 0) continue;
            if (from.sll_pkttype == PACKET_OUTGOING) continue;
            int64_t stamp = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    stamp = nsOf(ts);
                }
            handle(buf.data(), static_cast<std::size_t>(n), stamp);
        }
        cpuSeconds_ = threadCpuSeconds();
    }

    void handle(const uint8_t* p, std::size_t n, int64_t stamp) {
        if (n < 20 || (p[0] >> 4) != 4 || p[9] != IPPROTO_TCP) return;
        const std::size_t ihl = (p[0] & 0x0f) * 4u;
        const std::size_t total = (std::size_t{p[2]} << 8) | p[3];
        if (total > n || total < ihl + 20) return;
        const uint8_t* t = p + ihl;
        const uint16_t src = static_cast<uint16_t>((t[0] << 8) | t[1]);
        const uint16_t dst = static_cast<uint16_t>((t[2] << 8) | t[3]);
        const uint32_t seq = (uint32_t{t[4]} << 24) | (uint32_t{t[5]} << 16) | (uint32_t{t[6]} << 8) | t[7];
        const std::size_t doff = (t[12] >> 4) * 4u;
        if (ihl + doff > total) return;
        const std::size_t payload = total - ihl - doff;
        if (payload == 0) return;
        std::lock_guard lock(mutex_);
        if (dst == port_) toSim_.Add(seq, t + doff, payload, stamp);
        else if (src == port_) fromSim_.Add(seq, t + doff, payload, stamp);
    }

    uint16_t port_ = 0;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    Stream toSim_, fromSim_;
    std::atomic<double> cpuSeconds_{0};
};

// The heartbeat round trips the socket reported, by heart id (from the link monitor).
struct Reported {
    std::mutex mutex;
    std::map<int32_t, double> ms;
    std::size_t Count() {
        std::lock_guard lock(mutex);
        return ms.size();
    }
};

Reported& reported() {
    static auto* r = [] {
        auto* out = new Reported();
        Monitor::LinkMonitor::Get().AddListener([out](const Monitor::LinkEvent& e) {
            if (e.kind != Monitor::LinkEvent::Kind::Heartbeat) return;
            if (e.outcome != Monitor::HeartbeatOutcome::Answered && e.outcome != Monitor::HeartbeatOutcome::Late) return;
            std::lock_guard lock(out->mutex);
            out->ms[e.heartId] = e.ms;
        });
        return out;
    }();
    return *r;
}

double nearestRank(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    rank = std::clamp<std::size_t>(rank, 1, v.size());
    return v[rank - 1];
}

enum class Pace { Fast, RealCadence };

void accuracy(benchmark::State& state, Pace pace, bool busy) {
    SimProcess sim;
    if (!sim.Start()) {
        state.SkipWithError("cannot start gateway-sim beside this executable");
        return;
    }
    LoopbackCapture capture;
    if (!capture.Start(sim.port)) {
        state.SkipWithError("cannot open an AF_PACKET socket on lo (needs root)");
        return;
    }
    {
        std::lock_guard lock(reported().mutex);
        reported().ms.clear();
    }
    Monitor::LinkMonitor::Get().Reset();

    auto socket = std::make_shared<KcpTcpClientSocket>(40372);
    auto connect = socket->Connect("127.0.0.1", sim.port, 0, 3.0f, {});
    if (!eng::PumpUntilDone(connect, 5s) || !connect.Result()->isSuccess) {
        state.SkipWithError("connect failed");
        return;
    }
    eng::FireAndForget(socket->StartRecv([](std::span<const uint8_t>) {},
                                         [](std::shared_ptr<AKcpSocket>, bool) { return eng::CompletedTask(); }));
    BusyCores load(busy);
    const double cpuStart = cpuSecondsOfProcess();
    for (auto _ : state) {
        const std::size_t before = reported().Count();
        eng::Task<void> check;
        if (pace == Pace::Fast) check = socket->HeartCheckImmediate(true);
        const auto wait = pace == Pace::Fast ? 3000ms : 9000ms;
        if (!eng::PumpMainUntil([&] { return reported().Count() > before; }, wait)) {
            state.SkipWithError("no echo");
            break;
        }
        state.SetIterationTime(1e-6);  // the figures are the counters
    }
    const double cpuEnd = cpuSecondsOfProcess();
    socket->Close(false);
    eng::PumpMainUntil([] { return false; }, 100ms);
    capture.Stop();

    const auto sent = capture.Sent();
    const auto echoed = capture.Echoed();
    std::map<int32_t, double> ours;
    {
        std::lock_guard lock(reported().mutex);
        ours = reported().ms;
    }
    std::vector<double> diffUs, wireUs, oursUs;
    for (const auto& [id, ms] : ours) {
        const auto s = sent.find(id);
        const auto e = echoed.find(id);
        if (s == sent.end() || e == echoed.end()) continue;
        const double wire = static_cast<double>(e->second - s->second) / 1e3;
        wireUs.push_back(wire);
        oursUs.push_back(ms * 1e3);
        diffUs.push_back(ms * 1e3 - wire);
    }
    if (diffUs.empty()) {
        state.SkipWithError("no heartbeat paired with the capture");
        return;
    }
    const double heartbeats = static_cast<double>(ours.size());
    state.counters["minus_wire_p50_us"] = nearestRank(diffUs, 50);
    state.counters["minus_wire_p99_us"] = nearestRank(diffUs, 99);
    state.counters["minus_wire_min_us"] = nearestRank(diffUs, 0.0001);
    state.counters["minus_wire_max_us"] = nearestRank(diffUs, 100);
    state.counters["wire_p50_us"] = nearestRank(wireUs, 50);
    state.counters["reported_p50_us"] = nearestRank(oursUs, 50);
    state.counters["paired"] = static_cast<double>(diffUs.size());
    state.counters["cpu_us_per_hb"] = (cpuEnd - cpuStart - capture.CpuSeconds()) * 1e6 / heartbeats;
    state.counters["unstamped"] = static_cast<double>(Monitor::LinkMonitor::Get().Snapshot().heartbeatsUnstamped);
}

void BM_HeartbeatAccuracyFast(benchmark::State& state) { accuracy(state, Pace::Fast, false); }
BENCHMARK(BM_HeartbeatAccuracyFast)->UseManualTime()->Iterations(2000);

void BM_HeartbeatAccuracyFastBusyCores(benchmark::State& state) { accuracy(state, Pace::Fast, true); }
BENCHMARK(BM_HeartbeatAccuracyFastBusyCores)->UseManualTime()->Iterations(1000);

// The socket's own loop: a heartbeat about every 5 s, as in real use (about 40 s a run).
void BM_HeartbeatAccuracyRealCadence(benchmark::State& state) { accuracy(state, Pace::RealCadence, false); }
BENCHMARK(BM_HeartbeatAccuracyRealCadence)->UseManualTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
    eng::InstallMainThread();
    TaskExt::Init();
    eng::enginelog::SetOutputEnabled(false);
    eng::network::ForceReachability(eng::network::Reachability::LocalNetwork);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
