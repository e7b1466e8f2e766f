#pragma once
// Outputs of real ping programs, copied from runs against the loopback addresses (and one name
// that does not resolve). Each is standard output + "\n" + standard error, the text the system
// probe parses; `exitCode` is what the program returned.
#include <string>

namespace gc::test::ping_outputs {

struct Output {
    const char* name;
    int exitCode;
    std::string text;
};

// iputils ping -c 1 -W 3 127.0.0.1
inline const Output kIputilsV4{"iputils_v4", 0,
                               "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n"
                               "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.034 ms\n"
                               "\n"
                               "--- 127.0.0.1 ping statistics ---\n"
                               "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
                               "rtt min/avg/max/mdev = 0.034/0.034/0.034/0.000 ms\n"
                               "\n"};

// iputils ping -c 1 -W 3 ::1
inline const Output kIputilsV6{"iputils_v6", 0,
                               "PING ::1(::1) 56 data bytes\n"
                               "64 bytes from ::1: icmp_seq=1 ttl=64 time=0.036 ms\n"
                               "\n"
                               "--- ::1 ping statistics ---\n"
                               "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
                               "rtt min/avg/max/mdev = 0.036/0.036/0.036/0.000 ms\n"
                               "\n"};

// iputils ping -c 3 -i 0.2 -W 1 127.0.0.1
inline const Output kIputilsThree{"iputils_three_replies", 0,
                                  "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n"
                                  "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.030 ms\n"
                                  "64 bytes from 127.0.0.1: icmp_seq=2 ttl=64 time=0.039 ms\n"
                                  "64 bytes from 127.0.0.1: icmp_seq=3 ttl=64 time=0.043 ms\n"
                                  "\n"
                                  "--- 127.0.0.1 ping statistics ---\n"
                                  "3 packets transmitted, 3 received, 0% packet loss, time 406ms\n"
                                  "rtt min/avg/max/mdev = 0.030/0.037/0.043/0.005 ms\n"
                                  "\n"};

// iputils ping -c 1 -W 1 no.such.host.invalid
inline const Output kIputilsUnknownHost{"iputils_unknown_host", 2,
                                        "\n"
                                        "ping: no.such.host.invalid: Name or service not known\n"};

// iputils ping in a network namespace whose loopback is down
inline const Output kIputilsUnreachable{"iputils_unreachable", 2,
                                        "\n"
                                        "ping: connect: Network is unreachable\n"};

// busybox ping -c 1 -W 3 127.0.0.1
inline const Output kBusyboxV4{"busybox_v4", 0,
                               "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n"
                               "64 bytes from 127.0.0.1: seq=0 ttl=64 time=0.055 ms\n"
                               "\n"
                               "--- 127.0.0.1 ping statistics ---\n"
                               "1 packets transmitted, 1 packets received, 0% packet loss\n"
                               "round-trip min/avg/max = 0.055/0.055/0.055 ms\n"
                               "\n"};

// busybox ping -c 1 -W 3 ::1
inline const Output kBusyboxV6{"busybox_v6", 0,
                               "PING ::1 (::1): 56 data bytes\n"
                               "64 bytes from ::1: seq=0 ttl=64 time=0.046 ms\n"
                               "\n"
                               "--- ::1 ping statistics ---\n"
                               "1 packets transmitted, 1 packets received, 0% packet loss\n"
                               "round-trip min/avg/max = 0.046/0.046/0.046 ms\n"
                               "\n"};

// busybox ping -c 3 -i 0.2 -W 1 127.0.0.1
inline const Output kBusyboxThree{"busybox_three_replies", 0,
                                  "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n"
                                  "64 bytes from 127.0.0.1: seq=0 ttl=64 time=0.028 ms\n"
                                  "64 bytes from 127.0.0.1: seq=1 ttl=64 time=0.051 ms\n"
                                  "64 bytes from 127.0.0.1: seq=2 ttl=64 time=0.040 ms\n"
                                  "\n"
                                  "--- 127.0.0.1 ping statistics ---\n"
                                  "3 packets transmitted, 3 packets received, 0% packet loss\n"
                                  "round-trip min/avg/max = 0.028/0.039/0.051 ms\n"
                                  "\n"};

// busybox ping -c 1 -W 1 no.such.host.invalid
inline const Output kBusyboxUnknownHost{"busybox_unknown_host", 1,
                                        "\n"
                                        "ping: bad address 'no.such.host.invalid'\n"};

// busybox ping in a network namespace whose loopback is down
inline const Output kBusyboxUnreachable{"busybox_unreachable", 1,
                                        "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n"
                                        "\n"
                                        "ping: sendto: Network is unreachable\n"};

// toybox ping -c 1 -W 3 127.0.0.1 where datagram ICMP sockets are allowed
inline const Output kToyboxV4{"toybox_v4", 0,
                              "Ping 127.0.0.1 (127.0.0.1): 56(84) bytes.\n"
                              "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0 ms\n"
                              "\n"
                              "--- 127.0.0.1 ping statistics ---\n"
                              "1 packets transmitted, 1 received, 0% packet loss\n"
                              "round-trip min/avg/max = 0/0/0 ms\n"
                              "\n"};

// toybox ping -c 1 -W 3 ::1 where datagram ICMP sockets are allowed
inline const Output kToyboxV6{"toybox_v6", 0,
                              "Ping ::1 (::1): 56(84) bytes.\n"
                              "64 bytes from ::1: icmp_seq=1 ttl=0 time=0 ms\n"
                              "\n"
                              "--- ::1 ping statistics ---\n"
                              "1 packets transmitted, 1 received, 0% packet loss\n"
                              "round-trip min/avg/max = 0/0/0 ms\n"
                              "\n"};

// toybox ping -c 1 -W 3 127.0.0.1 where net.ipv4.ping_group_range excludes the user
inline const Output kToyboxNoSocket{"toybox_no_socket", 1,
                                    "\n"
                                    "ping: socket SOCK_DGRAM 1: Permission denied\n"
                                    "Kernel bug workaround:\n"
                                    "echo 0 99999999 | sudo tee /proc/sys/net/ipv4/ping_group_range\n"};

// toybox ping -c 1 -W 1 no.such.host.invalid
inline const Output kToyboxUnknownHost{"toybox_unknown_host", 1,
                                       "\n"
                                       "ping: no.such.host.invalid: Name or service not known\n"};

}  // namespace gc::test::ping_outputs
