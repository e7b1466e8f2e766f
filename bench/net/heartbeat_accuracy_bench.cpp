// How true the heartbeat round trip is: the round trips the socket reports set against a packet
// capture of the same run on loopback. An AF_PACKET socket of our own (root) takes every TCP
// segment to and from the simulator's port with the kernel's stamp. Each HEART frame sent is
// paired with the echo of the same heart id; wire round trip = stamp of the segment completing
// the echo minus that of the segment completing the HEART.
//
// The loopback device shows each segment twice: as it is sent (the outgoing copy) and as it is
// received. The wire is what a capture program on lo records: the received copies only (the
// outgoing ones are skipped as duplicates). The "out_minus_wire" counters take the HEART's
// outgoing copy instead; its stamp on lo is the one TCP gave the segment when it began to send
// it (its departure time), earlier than the segment reaches the device.
//
// The simulator is a child process (gateway-sim beside this executable). Two kinds of run:
//   - the fast pace: forced checks back to back on the console's socket in this process (the
//     main thread pumps as the frame loop would); its CPU time per heartbeat is this process's
//     without the capture thread, so it includes the pumping;
//   - the real cadence: the console itself (gateway-console beside this executable) connected
//     to the simulator, a heartbeat every 5 s, headless and in a window under Xvfb; the round
//     trips are read from its metrics (--metrics), its CPU time per heartbeat is that of the
//     whole console process (the scrapes of its metrics included).
// Each also with every other core busy (child processes that spin). Counters: reported minus
// wire, median and p99 (us), the wire median (us), CPU time per heartbeat (us), and the
// heartbeats that fell back to the console's own measurement (in-process runs).
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

// A program in the folder of this executable.
std::string sibling(const char* name) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    self[n] = 0;
    std::string path(self);
    return path.substr(0, path.rfind('/') + 1) + name;
}

// Spawns argv[0] with its standard output on a pipe (returned in *out) and standard error to
// /dev/null; -1 on failure.
pid_t spawnWithOutput(std::vector<std::string> args, int* out) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    *out = fds[0];
    return pid;
}

// One line of a pipe (without its line break); false at its end.
bool readLine(int fd, std::string& line) {
    line.clear();
    char c;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return !line.empty();
        if (c == '\n') return true;
        line += c;
    }
}

// ---- the simulator as a child process ----

struct SimProcess {
    pid_t pid = -1;
    uint16_t port = 0;

    bool Start() {
        int out = -1;
        pid = spawnWithOutput({sibling("gateway-sim"), "--listen", "127.0.0.1:0"}, &out);
        if (pid < 0) return false;
        // "listening 127.0.0.1:PORT"
        std::string line;
        readLine(out, line);
        ::close(out);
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
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a benchmark that crashed
                if (::getppid() == 1) _exit(0);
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
        fd_ = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        if (fd_ < 0) return false;
        // A memory-mapped ring of blocks, as capture programs use: the kernel copies each packet
        // into the ring and wakes the reader only when a block fills or times out, so the capture
        // puts no wake-up of its own into the path of the packets it stamps. The ring is large
        // (all of lo's traffic comes in, other programs' too); drops are counted.
        const int version = TPACKET_V3;
        req_ = tpacket_req3{};
        req_.tp_block_size = 1u << 20;
        req_.tp_block_nr = 64;
        req_.tp_frame_size = 2048;
        req_.tp_frame_nr = (req_.tp_block_size / req_.tp_frame_size) * req_.tp_block_nr;
        req_.tp_retire_blk_tov = 20;  // ms
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ETH_P_ALL);
        a.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (::setsockopt(fd_, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0 ||
            ::setsockopt(fd_, SOL_PACKET, PACKET_RX_RING, &req_, sizeof req_) != 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        ringBytes_ = static_cast<std::size_t>(req_.tp_block_size) * req_.tp_block_nr;
        void* ring = ::mmap(nullptr, ringBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (ring == MAP_FAILED || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (ring != MAP_FAILED) ::munmap(ring, ringBytes_);
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        ring_ = static_cast<uint8_t*>(ring);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) {
            tpacket_stats_v3 stats{};
            socklen_t len = sizeof stats;
            if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &len) == 0) drops_ += stats.tp_drops;
            ::munmap(ring_, ringBytes_);
            ::close(fd_);
        }
        fd_ = -1;
    }
    ~LoopbackCapture() { Stop(); }

    // HEARTs as they were sent (outgoing copies), and as they were received.
    std::map<int32_t, int64_t> Sent() {
        std::lock_guard lock(mutex_);
        return toSimOut_.hearts;
    }
    std::map<int32_t, int64_t> SentAsReceived() {
        std::lock_guard lock(mutex_);
        return toSimIn_.hearts;
    }
    // Echoes as they arrived.
    std::map<int32_t, int64_t> Echoed() {
        std::lock_guard lock(mutex_);
        return fromSimIn_.hearts;
    }
    double CpuSeconds() const { return cpuSeconds_.load(); }
    // Packets of lo the kernel dropped because the capture's queue was full (known after Stop).
    uint64_t Drops() const { return drops_; }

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
        unsigned block = 0;
        // Hands every filled block back after reading it; ends at a block still being filled.
        const auto drain = [&] {
            for (;;) {
                auto* desc = reinterpret_cast<tpacket_block_desc*>(ring_ + static_cast<std::size_t>(block) * req_.tp_block_size);
                if ((__atomic_load_n(&desc->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) return;
                const uint8_t* at = reinterpret_cast<const uint8_t*>(desc) + desc->hdr.bh1.offset_to_first_pkt;
                for (uint32_t i = 0; i < desc->hdr.bh1.num_pkts; ++i) {
                    const auto* h = reinterpret_cast<const tpacket3_hdr*>(at);
                    const auto* ll = reinterpret_cast<const sockaddr_ll*>(at + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
                    // lo's frames carry an Ethernet header (14 bytes) before the IP packet.
                    if (h->tp_snaplen > 14 && ll->sll_protocol == htons(ETH_P_IP))
                        handle(at + h->tp_mac + 14, h->tp_snaplen - 14,
                               static_cast<int64_t>(h->tp_sec) * 1'000'000'000 + h->tp_nsec,
                               ll->sll_pkttype == PACKET_OUTGOING);
                    at += h->tp_next_offset;
                }
                __atomic_store_n(&desc->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
                block = (block + 1) % req_.tp_block_nr;
            }
        };
        while (!stop_) {
            pollfd p{fd_, POLLIN | POLLERR, 0};
            ::poll(&p, 1, 100);
            drain();
        }
        // The last packets wait in a block that closes at its time-out.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * req_.tp_retire_blk_tov + 10));
        drain();
        cpuSeconds_ = threadCpuSeconds();
    }

    void handle(const uint8_t* p, std::size_t n, int64_t stamp, bool outgoing) {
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
        if (dst == port_) (outgoing ? toSimOut_ : toSimIn_).Add(seq, t + doff, payload, stamp);
        else if (src == port_ && !outgoing) fromSimIn_.Add(seq, t + doff, payload, stamp);
    }

    uint16_t port_ = 0;
    int fd_ = -1;
    tpacket_req3 req_{};
    uint8_t* ring_ = nullptr;
    std::size_t ringBytes_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    Stream toSimOut_, toSimIn_, fromSimIn_;
    std::atomic<double> cpuSeconds_{0};
    uint64_t drops_ = 0;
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

// Pairs the reported round trips with the capture and sets the counters. cpuSeconds: the
// console's CPU time over the run; unstamped < 0: not known.
void report(benchmark::State& state, LoopbackCapture& capture, const std::map<int32_t, double>& ours,
            double cpuSeconds, int64_t unstamped) {
    const auto sent = capture.Sent();
    const auto sentLo = capture.SentAsReceived();
    const auto echoed = capture.Echoed();
    std::vector<double> diffUs, outDiffUs, wireUs, oursUs;
    for (const auto& [id, ms] : ours) {
        const auto s = sent.find(id);
        const auto l = sentLo.find(id);
        const auto e = echoed.find(id);
        if (s == sent.end() || l == sentLo.end() || e == echoed.end()) continue;
        const double wire = static_cast<double>(e->second - l->second) / 1e3;
        wireUs.push_back(wire);
        oursUs.push_back(ms * 1e3);
        diffUs.push_back(ms * 1e3 - wire);
        outDiffUs.push_back(ms * 1e3 - static_cast<double>(e->second - s->second) / 1e3);
    }
    if (diffUs.empty()) {
        state.SkipWithError("no heartbeat paired with the capture");
        return;
    }
    state.counters["minus_wire_p50_us"] = nearestRank(diffUs, 50);
    state.counters["minus_wire_p99_us"] = nearestRank(diffUs, 99);
    state.counters["minus_wire_min_us"] = nearestRank(diffUs, 0.0001);
    state.counters["minus_wire_max_us"] = nearestRank(diffUs, 100);
    state.counters["out_minus_wire_p50_us"] = nearestRank(outDiffUs, 50);
    state.counters["out_minus_wire_p99_us"] = nearestRank(outDiffUs, 99);
    state.counters["wire_p50_us"] = nearestRank(wireUs, 50);
    state.counters["reported_p50_us"] = nearestRank(oursUs, 50);
    state.counters["paired"] = static_cast<double>(diffUs.size());
    state.counters["capture_drops"] = static_cast<double>(capture.Drops());
    state.counters["cpu_us_per_hb"] = cpuSeconds * 1e6 / static_cast<double>(ours.size());
    if (unstamped >= 0) state.counters["unstamped"] = static_cast<double>(unstamped);
}

// The simulator beside this executable and the capture of its port; false, with the run skipped
// and the reason given, when either cannot start.
bool startSimAndCapture(benchmark::State& state, SimProcess& sim, LoopbackCapture& capture) {
    if (!sim.Start()) {
        state.SkipWithError("cannot start gateway-sim beside this executable");
        return false;
    }
    if (!capture.Start(sim.port)) {
        state.SkipWithError("cannot open an AF_PACKET socket on lo (needs root)");
        return false;
    }
    return true;
}

// Forced checks back to back on the console's socket in this process.
void accuracy(benchmark::State& state, bool busy) {
    SimProcess sim;
    LoopbackCapture capture;
    if (!startSimAndCapture(state, sim, capture)) return;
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
        auto check = socket->HeartCheckImmediate(true);
        if (!eng::PumpMainUntil([&] { return reported().Count() > before; }, 3000ms)) {
            state.SkipWithError("no echo");
            break;
        }
        state.SetIterationTime(1e-6);  // the figures are the counters
    }
    const double cpuEnd = cpuSecondsOfProcess();
    socket->Close(false);
    eng::PumpMainUntil([] { return false; }, 100ms);
    capture.Stop();
    std::map<int32_t, double> ours;
    {
        std::lock_guard lock(reported().mutex);
        ours = reported().ms;
    }

    report(state, capture, ours, cpuEnd - cpuStart - capture.CpuSeconds(),
           Monitor::LinkMonitor::Get().Snapshot().heartbeatsUnstamped);
}

// CPU seconds a process has used so far (user + system, from /proc), 0 when unknown.
double cpuSecondsOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    char buf[2048];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- the console as a child process, its round trips from its metrics ----

// The console's standard output and standard error on pipes; false on failure.
struct ConsoleProcess {
    pid_t pid = -1;
    int out = -1, err = -1;

    bool Start(std::vector<std::string> args) {
        int o[2], e[2];
        if (::pipe(o) != 0) return false;
        if (::pipe(e) != 0) {
            ::close(o[0]);
            ::close(o[1]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, o[1], 1);
        posix_spawn_file_actions_adddup2(&fa, e[1], 2);
        for (int fd : {o[0], o[1], e[0], e[1]}) posix_spawn_file_actions_addclose(&fa, fd);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(o[1]);
        ::close(e[1]);
        out = o[0];
        err = e[0];
        if (rc != 0) pid = -1;
        return rc == 0;
    }
    // True once the process has ended (and been waited for).
    bool Ended() {
        if (pid <= 0) return true;
        if (::waitpid(pid, nullptr, WNOHANG) != pid) return false;
        pid = -1;
        return true;
    }
    ~ConsoleProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
    }
};

// The child of `parent` whose command is `comm` (the console under xvfb-run); -1 when none.
pid_t childNamed(pid_t parent, const std::string& comm) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        FILE* f = std::fopen((entry.path() / "stat").c_str(), "r");
        if (!f) continue;
        char buf[512];
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        const char* open = std::strchr(buf, '(');
        const char* close = std::strrchr(buf, ')');
        int ppid = 0;
        if (!open || !close || std::sscanf(close + 2, "%*c %d", &ppid) != 1) continue;
        if (ppid == parent && std::string(open + 1, close) == comm) return static_cast<pid_t>(std::stoi(name));
    }
    return -1;
}

// GET http://127.0.0.1:port/metrics; the body's lines, empty on failure.
std::string scrapeMetrics(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[16384];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return response;
}

// The value of the first sample line of `name` (with or without labels); NaN when absent.
double metricValue(const std::string& text, const std::string& name) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, name.size(), name) == 0 && (text[at + name.size()] == ' ' || text[at + name.size()] == '{')) {
            const std::size_t space = text.rfind(' ', end);
            if (space != std::string::npos && space > at) return std::strtod(text.c_str() + space + 1, nullptr);
        }
        at = end + 1;
    }
    return std::nan("");
}

// The console itself against the simulator, `heartbeats` of its own, every 5 s; headless, or
// in a window under Xvfb (software GL). Its round trips come from its metrics in both modes:
// the heartbeat histogram's sum and count, scraped every 200 ms, grow by one sample per answered
// heartbeat, so each difference of the sums is one round trip at full precision. They are taken
// in the order of the answers and paired with the captured heartbeats in the order of their
// echoes; the run is dropped when two answers fall between scrapes or the counts differ.
// Headless, the console's event stream gives the same round trips by heart id as a check of
// the pairing (counter jsonl_check_max_us).
void consoleAccuracy(benchmark::State& state, bool busy, bool windowed) {
    const int heartbeats = static_cast<int>(state.range(0));
    SimProcess sim;
    LoopbackCapture capture;
    if (!startSimAndCapture(state, sim, capture)) return;
    char dataDir[] = "/tmp/hb-accuracy-XXXXXX";
    if (!::mkdtemp(dataDir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    BusyCores load(busy);
    std::vector<double> samplesMs;  // in the order of the answers
    std::map<int32_t, double> jsonlMs;
    std::string error;
    double cpu = 0;
    for (auto _ : state) {
        // The first heartbeat 3 s after the connect, then every 5 s; a second to spare.
        const std::string runFor = std::to_string(3 + 5 * heartbeats + 1);
        std::vector<std::string> args;
        if (windowed)
            args = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "/usr/bin/env", "LIBGL_ALWAYS_SOFTWARE=1"};
        args.push_back(sibling("gateway-console"));
        if (!windowed) args.insert(args.end(), {"--headless", "--jsonl"});
        args.insert(args.end(), {"--no-redact", "--metrics", "127.0.0.1:0", "--endpoint",
                                 "SEA=127.0.0.1:" + std::to_string(sim.port), "--reachability", "lan", "--connect",
                                 "SEA", "--run-for", runFor, "--data-dir", dataDir});
        ConsoleProcess console;
        if (!console.Start(args)) {
            state.SkipWithError("cannot start gateway-console beside this executable");
            break;
        }
        // Standard error: the metrics address, and a window that did not open.
        std::atomic<int> metricsPort{0};
        std::atomic<bool> fellBackHeadless{false};
        std::thread errReader([&] {
            static const std::string kPrefix = "metrics on http://127.0.0.1:";
            std::string line;
            while (readLine(console.err, line)) {
                if (const auto at = line.find(kPrefix); at != std::string::npos)
                    metricsPort = std::atoi(line.c_str() + at + kPrefix.size());
                if (line.find("running headless") != std::string::npos) fellBackHeadless = true;
            }
        });
        // Standard output: the event stream's heartbeats (headless), else drained.
        std::mutex jsonlMutex;
        std::thread outReader([&] {
            std::string line;
            while (readLine(console.out, line)) {
                if (line.find("\"type\":\"heartbeat\"") == std::string::npos) continue;
                const auto j = nlohmann::json::parse(line, nullptr, false);
                if (j.is_discarded() || !j.contains("ms")) continue;
                std::lock_guard lock(jsonlMutex);
                jsonlMs[j["id"].get<int32_t>()] = j["ms"].get<double>();
            }
        });
        pid_t consolePid = windowed ? -1 : console.pid;
        int64_t lastCount = 0;
        double lastSum = 0;
        while (!console.Ended()) {
            std::this_thread::sleep_for(200ms);  // the scrape's pace; heartbeats are 5 s apart
            if (metricsPort == 0) continue;
            if (consolePid < 0) consolePid = childNamed(console.pid, "gateway-console");
            const std::string text = scrapeMetrics(static_cast<uint16_t>(metricsPort.load()));
            const double count = metricValue(text, "gateway_console_heartbeat_rtt_seconds_count");
            const double sum = metricValue(text, "gateway_console_heartbeat_rtt_seconds_sum");
            if (std::isnan(count) || std::isnan(sum)) continue;  // not served yet, or the console is quitting
            const auto n = static_cast<int64_t>(count);
            if (n == lastCount) continue;
            if (n != lastCount + 1 && error.empty())
                error = std::to_string(n - lastCount) + " heartbeats answered between two scrapes";
            samplesMs.push_back((sum - lastSum) * 1e3);
            lastCount = n;
            lastSum = sum;
            if (consolePid > 0) cpu = cpuSecondsOf(consolePid);  // after each answer: the last one counts
        }
        errReader.join();
        outReader.join();
        if (fellBackHeadless) error = "the console found no display under xvfb-run and ran headless";
        else if (metricsPort == 0) error = "the console printed no metrics address";
        else if (windowed && consolePid < 0) error = "the console under xvfb-run was not found";
        state.SetIterationTime(1e-6);
    }
    capture.Stop();
    std::filesystem::remove_all(dataDir);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The captured heartbeats that were echoed, in the order of their echoes.
    const auto sentLo = capture.SentAsReceived();
    std::vector<std::pair<int64_t, int32_t>> echoes;
    for (const auto& [id, at] : capture.Echoed())
        if (sentLo.count(id)) echoes.emplace_back(at, id);
    std::sort(echoes.begin(), echoes.end());
    if (echoes.size() != samplesMs.size()) {
        const std::string why = "the metrics gave " + std::to_string(samplesMs.size()) +
                                " round trips, the capture " + std::to_string(echoes.size()) +
                                " echoed heartbeats (packets the capture dropped: " + std::to_string(capture.Drops()) + ")";
        state.SkipWithError(why.c_str());
        return;
    }
    std::map<int32_t, double> ours;
    for (std::size_t i = 0; i < echoes.size(); ++i) ours[echoes[i].second] = samplesMs[i];
    if (!windowed) {
        double worst = 0;
        for (const auto& [id, ms] : ours) {
            const auto j = jsonlMs.find(id);
            worst = std::max(worst, j == jsonlMs.end() ? INFINITY : std::abs(j->second - ms) * 1e3);
        }
        state.counters["jsonl_check_max_us"] = worst;
    }
    report(state, capture, ours, cpu, -1);
}

void BM_HeartbeatAccuracyFast(benchmark::State& state) { accuracy(state, false); }
BENCHMARK(BM_HeartbeatAccuracyFast)->UseManualTime()->Iterations(2000);

void BM_HeartbeatAccuracyFastBusyCores(benchmark::State& state) { accuracy(state, true); }
BENCHMARK(BM_HeartbeatAccuracyFastBusyCores)->UseManualTime()->Iterations(1000);

// The console at its real cadence, a heartbeat every 5 s (about 65 s a run).
void BM_HeartbeatAccuracyConsole(benchmark::State& state) { consoleAccuracy(state, false, false); }
BENCHMARK(BM_HeartbeatAccuracyConsole)->UseManualTime()->Iterations(1)->Repetitions(1)->Arg(12);

void BM_HeartbeatAccuracyConsoleBusyCores(benchmark::State& state) { consoleAccuracy(state, true, false); }
BENCHMARK(BM_HeartbeatAccuracyConsoleBusyCores)->UseManualTime()->Iterations(1)->Repetitions(1)->Arg(12);

void BM_HeartbeatAccuracyWindow(benchmark::State& state) { consoleAccuracy(state, false, true); }
BENCHMARK(BM_HeartbeatAccuracyWindow)->UseManualTime()->Iterations(1)->Repetitions(1)->Arg(12);

void BM_HeartbeatAccuracyWindowBusyCores(benchmark::State& state) { consoleAccuracy(state, true, true); }
BENCHMARK(BM_HeartbeatAccuracyWindowBusyCores)->UseManualTime()->Iterations(1)->Repetitions(1)->Arg(12);

}  // namespace
