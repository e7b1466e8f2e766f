#pragma once
// --metrics: the link monitor's figures as metrics in the Prometheus text format on /metrics.
//
// One adapter, LinkMetricFamilies, turns a snapshot of the figures into the metric families; the
// server collects a fresh snapshot for every scrape, so a scrape shows what --stats-json would
// write at that moment. The link's series are those of the watched endpoint, the one "Connect"
// was last pressed for, and carry its name (never its host or address) in the label endpoint;
// before the first press there are none. build_info and log_lines_total are always there, with
// the label endpoint once an endpoint is watched and without it before; the process_* series are
// always there and never have it. The families, in base
// units (seconds), are the rows of LinkMetricTable(); docs/fleet.md describes each one.
#include <prometheus/metric_family.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "App/metrics_http.hpp"
#include "App/process_metrics.hpp"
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
    // The process's own figures (process_*); those series are left out while absent.
    std::optional<ProcessFigures> process;
};

// One metric family as a scrape shows it.
struct LinkMetricInfo {
    std::string name;  // "gateway_console_link_up"
    prometheus::MetricType type = prometheus::MetricType::Gauge;
    std::string help;  // its HELP line
    // Its own label besides endpoint ("state", "result", "level", "version"); null for none.
    const char* label = nullptr;
    // The values that label takes, in the order of the series; empty when any (version).
    std::vector<std::string> labelValues;
    bool link = true;  // a series of the watched endpoint's link: none while no endpoint is watched
    // A label that splits the family before its own label, between endpoint and `label` in each
    // series ("method" of the ping series: the way each figure came), and the values it takes in
    // the order of the series; null for none.
    const char* byLabel = nullptr;
    std::vector<std::string> byLabelValues;
    bool endpointLabel = true;  // false: never the endpoint label (process_*, as every exporter has them)
};

// Every family, in the order of a scrape: the one table of them in link_metrics.cpp, which
// LinkMetricFamilies serves and the check of docs/fleet.md's table of metrics reads. Any thread.
std::vector<LinkMetricInfo> LinkMetricTable();

// The metric families of the figures, in the order of LinkMetricTable(), those without a value
// yet left out (the p95 before a round trip, the TCP figures before the monitor has them, the
// TCP round trip while not connected). Any thread.
std::vector<prometheus::MetricFamily> LinkMetricFamilies(const LinkFigures& figures);

// "HOST:PORT" with HOST a numeric IPv4 address or a bracketed IPv6 one ([::1]:9464) and PORT
// 0-65535 (0: a free port). Returns the address in the form the HTTP server takes; throws
// std::invalid_argument naming the bad value.
std::string ParseMetricsAddress(const std::string& text);

// --histogram-buckets: the upper bounds of the heartbeat and ping round-trip histograms, in
// seconds as a scrape's le writes them, comma-separated ("0.001,0.005,0.025,0.1"). Returns them in
// milliseconds for LinkMonitor::SetRoundTripBuckets; throws std::invalid_argument naming the bad
// item: not a finite decimal number, not above 0, not above the one before.
std::vector<double> ParseHistogramBuckets(const std::string& text);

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
    // /-/ready answers 200 from now on (503 before), unless the options had a ready() of their
    // own. Any thread.
    void SetReady();

private:
    class Collector;
    std::string host_;  // as given, IPv6 in brackets
    bool tls_ = false;  // https
    std::shared_ptr<Collector> collector_;
    std::unique_ptr<MetricsHttpServer> http_;
};

// A component that makes the endpoint of the console's last "Connect" press the watched one,
// checked every frame; choosing another endpoint in the panel without pressing changes nothing.
// Its first Update makes the server ready (/-/ready): the frame loop runs.
class MetricsEndpointLabel : public eng::Behaviour {
public:
    explicit MetricsEndpointLabel(MetricsServer* server) : server_(server) {}
    void Update() override;

private:
    MetricsServer* server_;
    std::string shown_;
    bool readySet_ = false;
};

}  // namespace app
