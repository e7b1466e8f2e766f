#pragma once
// --metrics: the link monitor's figures as metrics in the Prometheus text format on /metrics.
//
// One adapter, LinkMetricFamilies, turns a snapshot of the figures into the metric families; the
// server collects a fresh snapshot for every scrape, so a scrape shows what --stats-json would
// write at that moment. The link's series are those of the watched endpoint, the one "Connect"
// was last pressed for, and carry its name (never its host or address) in the label endpoint;
// before the first press there are none. build_info and log_lines_total are always there, with
// the label endpoint once an endpoint is watched and without it before. Families (base units):
//   gateway_console_link_up                      gauge      1 while connected
//   gateway_console_link_state{state}            gauge      1 for the current state, 0 for the others
//   gateway_console_link_healthy                 gauge      0 while unresponsive (3 timed-out heartbeats in a row)
//   gateway_console_heartbeat_rtt_seconds        histogram  answered and late round trips
//   gateway_console_heartbeat_rtt_p95_seconds    gauge      the monitor's p95 of the last 100 of them; absent before one
//   gateway_console_heartbeats_total{result}     counter    answered, late, timed_out, stale, duplicate
//   gateway_console_ping_rtt_seconds             histogram  round trips of the received probes
//   gateway_console_pings_total{result}          counter    received, lost
//   gateway_console_tcp_rtt_seconds              gauge      the kernel's smoothed round trip; only while connected
//   gateway_console_tcp_retransmits_total        counter    segments the kernel sent again (the last connection's)
//   gateway_console_outages_total                counter
//   gateway_console_reconnects_total             counter
//   gateway_console_downtime_seconds_total       counter    outages (an open one up to now) and a failed start's downtime
//   gateway_console_link_ever_connected          gauge      1 once the link has been connected
//   gateway_console_connect_requests_total       counter    every Connect, the repeated ones included
//   gateway_console_client_delay_seconds         histogram  kernel receive stamp of an echo to its handling on the main thread
//   gateway_console_log_lines_total{level}       counter    log, warning, error
//   gateway_console_build_info{version}          gauge      always 1
#include <prometheus/metric_family.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "App/metrics_http.hpp"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "Engine/core/world.hpp"

namespace app {

// What one scrape shows.
struct LinkFigures {
    // The watched endpoint's name (SEA, SEA-IP, EU); empty while none is: no link series then.
    std::string endpoint;
    std::string version;
    Monitor::MonitorSnapshot monitor;
    // The TCP figures of the connected socket (the monitor's, from the last answered heartbeat):
    // the two tcp series are left out while these are absent, and the round trip also while the
    // link is not connected (it would describe a connection that is gone). The retransmit count
    // is the connection's own, so it starts again from 0 after a reconnect (a counter reset);
    // between connections it stays at the last one's total, which no longer grows.
    std::optional<double> tcpRttSeconds;
    std::optional<int64_t> tcpRetransmits;
};

// The metric families of the figures, in the order of the table above. Any thread.
std::vector<prometheus::MetricFamily> LinkMetricFamilies(const LinkFigures& figures);

// "HOST:PORT" with HOST a numeric IPv4 address or a bracketed IPv6 one ([::1]:9464) and PORT
// 0-65535 (0: a free port). Returns the address in the form the HTTP server takes; throws
// std::invalid_argument naming the bad value.
std::string ParseMetricsAddress(const std::string& text);

// Serves /metrics from the process's link monitor on one thread of its own (see
// App/metrics_http.hpp for the HTTP server and its limits).
class MetricsServer {
public:
    // hostPort as ParseMetricsAddress takes it (std::invalid_argument when bad); endpoint the
    // watched endpoint's name, empty for none. Listens at once; throws std::runtime_error
    // "cannot serve metrics on HOSTPORT: REASON" with the system's reason when it cannot.
    MetricsServer(const std::string& hostPort, std::string endpoint, MetricsHttpOptions options = {});
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // The port listened on (the one picked when 0 was asked for), and http://HOST:PORT/metrics.
    int Port() const;
    std::string Url() const;
    // The watched endpoint from the next scrape on (empty: none). Any thread.
    void SetEndpoint(const std::string& endpoint);
    const MetricsHttpServer& Http() const { return *http_; }  // its counts and limits

private:
    class Collector;
    std::string host_;  // as given, IPv6 in brackets
    std::shared_ptr<Collector> collector_;
    std::unique_ptr<MetricsHttpServer> http_;
};

// A component that makes the endpoint of the console's last "Connect" press the watched one,
// checked every frame; choosing another endpoint in the panel without pressing changes nothing.
class MetricsEndpointLabel : public eng::Behaviour {
public:
    explicit MetricsEndpointLabel(MetricsServer* server) : server_(server) {}
    void Update() override;

private:
    MetricsServer* server_;
    std::string shown_;
};

}  // namespace app
