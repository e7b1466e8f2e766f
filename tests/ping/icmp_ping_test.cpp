#include "Engine/platform/icmp_ping.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using eng::IcmpEcho;

// Whether this machine lets us open that kind of ICMP socket (the answer decides what to expect).
bool canOpen(int family, int type) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, family == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6});
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

struct EchoCase {
    const char* address;
    int family;
    IcmpEcho::Mode mode;
    const char* label;
};

class IcmpEchoLoopback : public ::testing::TestWithParam<EchoCase> {};

TEST_P(IcmpEchoLoopback, RepliesWithATimeOrReportsDoneWithoutOne) {
    const auto& c = GetParam();
    if (c.family == AF_INET6 && !gc::test::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    const bool dgram = canOpen(c.family, SOCK_DGRAM), raw = canOpen(c.family, SOCK_RAW);
    const bool expectSocket = c.mode == IcmpEcho::Mode::Datagram ? dgram : c.mode == IcmpEcho::Mode::Raw ? raw : (dgram || raw);
    const int fdsBefore = gc::test::OpenFdCount();
    {
        IcmpEcho echo(c.address, c.mode);
        if (!expectSocket) {
            EXPECT_TRUE(echo.IsDone());
            EXPECT_EQ(echo.Time(), -1);
            EXPECT_EQ(echo.Kind(), IcmpEcho::SocketKind::None);
            EXPECT_NE(echo.Failure().find("socket: "), std::string::npos) << echo.Failure();
            return;
        }
        const auto expectedKind = c.mode == IcmpEcho::Mode::Raw || (c.mode == IcmpEcho::Mode::Auto && !dgram)
                                      ? IcmpEcho::SocketKind::Raw
                                      : IcmpEcho::SocketKind::Datagram;
        EXPECT_EQ(echo.Kind(), expectedKind);
        ASSERT_TRUE(gc::test::PumpUntil([&] { return echo.IsDone(); }, 10s)) << echo.Failure();
        EXPECT_TRUE(echo.Failure().empty()) << echo.Failure();
        // Rounded up to whole milliseconds: a loopback echo is at least 1 and far below a second.
        EXPECT_GE(echo.Time(), 1);
        EXPECT_LT(echo.Time(), 5000);
        EXPECT_TRUE(echo.IsDone());  // stays done
    }
    EXPECT_EQ(gc::test::OpenFdCount(), fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, IcmpEchoLoopback,
    ::testing::Values(EchoCase{"127.0.0.1", AF_INET, IcmpEcho::Mode::Auto, "v4_auto"},
                      EchoCase{"127.0.0.1", AF_INET, IcmpEcho::Mode::Raw, "v4_raw"},
                      EchoCase{"127.0.0.1", AF_INET, IcmpEcho::Mode::Datagram, "v4_datagram"},
                      EchoCase{"::1", AF_INET6, IcmpEcho::Mode::Auto, "v6_auto"},
                      EchoCase{"::1", AF_INET6, IcmpEcho::Mode::Raw, "v6_raw"},
                      EchoCase{"::1", AF_INET6, IcmpEcho::Mode::Datagram, "v6_datagram"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(IcmpEchoTest, EchoesAtOnceSeeOnlyTheirOwnReply) {
    // Several echoes in flight at once on one host: each must match its own reply only.
    IcmpEcho a("127.0.0.1"), b("127.0.0.1"), c("127.0.0.1");
    if (a.Kind() == IcmpEcho::SocketKind::None) GTEST_SKIP() << "no ICMP socket here: " << a.Failure();
    ASSERT_TRUE(gc::test::PumpUntil([&] { return a.IsDone() && b.IsDone() && c.IsDone(); }, 10s));
    for (IcmpEcho* e : {&a, &b, &c}) EXPECT_GE(e->Time(), 1) << e->Failure();
}

TEST(IcmpEchoTest, AddressThatIsNotNumericIsDoneAtOnceWithoutTime) {
    // The object never looks a name up: the caller resolves first.
    for (const char* address : {"", "localhost", "1.2.3", "127.1", "0x7f.1", "::g", "127.0.0.1 ", "-1", "::1%no-such-if0", "::1%"}) {
        IcmpEcho echo(address);
        EXPECT_TRUE(echo.IsDone()) << address;
        EXPECT_EQ(echo.Time(), -1) << address;
        EXPECT_EQ(echo.Kind(), IcmpEcho::SocketKind::None) << address;
        EXPECT_FALSE(echo.Failure().empty()) << address;
    }
}

}  // namespace

namespace {

// Runs fn on a thread of its own inside a fresh network namespace whose loopback is up and whose
// ping_group_range admits every group, so that datagram ICMP sockets work there even where the
// machine's own setting forbids them. Returns an empty text on success, else why it could not.
std::string inPrivateNetwork(const std::function<void()>& fn) {
    std::string why;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
        if (fd >= 0) ::close(fd);
        if (!up) {
            why = "cannot bring the namespace's loopback up";
            return;
        }
        // Opened from this thread, the file is the new namespace's own.
        std::ofstream range("/proc/sys/net/ipv4/ping_group_range");
        range << "0 2147483647\n";
        range.close();
        if (!range) {
            why = "cannot set ping_group_range";
            return;
        }
        fn();
    });
    t.join();
    return why;
}

TEST(IcmpEchoTest, DatagramSocketsWhereTheGroupRangeAllowsThem) {
    std::vector<std::pair<std::string, int>> results;
    const std::string why = inPrivateNetwork([&] {
        for (const char* address : {"127.0.0.1", "::1"}) {
            IcmpEcho echo(address, IcmpEcho::Mode::Datagram);
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!echo.IsDone() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            results.emplace_back(std::string(address) + " " + echo.Failure(), echo.Kind() == IcmpEcho::SocketKind::Datagram ? echo.Time() : -2);
        }
    });
    if (!why.empty()) GTEST_SKIP() << "no private network namespace here: " << why;
    ASSERT_EQ(results.size(), 2u);
    for (const auto& [label, time] : results) EXPECT_GE(time, 1) << label;
}

}  // namespace
