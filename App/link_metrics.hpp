#pragma once
// --metrics: the link monitor's figures as metrics in the Prometheus text format on /metrics.
//
// One adapter, LinkMetricFamilies, turns a snapshot of the figures into the metric families; the
// server collects a fresh snapshot for every scrape, so a scrape shows what --stats-json would
// write at that moment. Every series carries the label endpoint, the endpoint's name (never its
// host or address). Families (base units):
//   gateway_console_link_up                      gauge      1 while connected
//   gateway_console_link_state{state}            gauge      1 for the current state, 0 for the others
//   gateway_console_link_healthy                 gauge      0 while unresponsive (3 timed-out heartbeats in a row)
//   gateway_console_heartbeat_rtt_seconds        histogram  answered and late round trips
//   gateway_console_heartbeats_total{result}     counter    answered, late, timed_out, stale
//   gateway_console_ping_rtt_seconds             histogram  round trips of the received probes
//   gateway_console_pings_total{result}          counter    received, lost
//   gateway_console_tcp_rtt_seconds              gauge      the kernel's smoothed round trip
//   gateway_console_tcp_retransmits_total        counter    segments the kernel sent again
//   gateway_console_outages_total                counter
//   gateway_console_reconnects_total             counter
//   gateway_console_downtime_seconds_total       counter    an outage still open counts up to now
//   gateway_console_log_lines_total{level}       counter    log, warning, error
//   gateway_console_build_info{version}          gauge      always 1
#include <prometheus/metric_family.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Assets/script/Monitor/LinkMonitor.h"
#include "Engine/core/world.hpp"

namespace prometheus {
class Exposer;
}

namespace app {

// What one scrape shows.
struct LinkFigures {
    std::string endpoint;  // the endpoint's name: SEA, SEA-IP, EU
    std::string version;
    Monitor::MonitorSnapshot monitor;
    // The TCP figures of the connected socket (the monitor's, from the last answered heartbeat):
    // the two tcp series are left out while these are absent. The retransmit count is the
    // connection's own, so it starts again from 0 after a reconnect (a counter reset).
    std::optional<double> tcpRttSeconds;
    std::optional<int64_t> tcpRetransmits;
};

// The metric families of the figures, in the order of the table above. Any thread.
std::vector<prometheus::MetricFamily> LinkMetricFamilies(const LinkFigures& figures);

// "HOST:PORT" with HOST a numeric IPv4 address or a bracketed IPv6 one ([::1]:9464) and PORT
// 0-65535 (0: a free port). Returns the address in the form the HTTP server takes; throws
// std::invalid_argument naming the bad value.
std::string ParseMetricsAddress(const std::string& text);

// Serves /metrics on its own threads (two) from the process's link monitor.
class MetricsServer {
public:
    // Listens at once; throws std::runtime_error with the reason when it cannot.
    MetricsServer(const std::string& hostPort, std::string endpoint);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // The port listened on (the one picked when 0 was asked for), and http://HOST:PORT/metrics.
    int Port() const;
    std::string Url() const;
    // The endpoint name the series are labelled with from the next scrape on. Any thread.
    void SetEndpoint(const std::string& endpoint);

private:
    class Collector;
    std::string host_;  // as given, IPv6 in brackets
    std::shared_ptr<Collector> collector_;
    std::unique_ptr<prometheus::Exposer> exposer_;
};

// A component that labels the series with the endpoint chosen in the console's panel (the one
// "Connect" connects to), checked every frame.
class MetricsEndpointLabel : public eng::Behaviour {
public:
    explicit MetricsEndpointLabel(MetricsServer* server) : server_(server) {}
    void Update() override;

private:
    MetricsServer* server_;
    std::string shown_;
};

}  // namespace app
