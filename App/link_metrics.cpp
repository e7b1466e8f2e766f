#include "App/link_metrics.hpp"

#include <arpa/inet.h>
#include <prometheus/text_serializer.h>

#include <charconv>
#include <limits>
#include <stdexcept>

#include "Assets/script/Debuger.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/log.hpp"

namespace app {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The series' label values: what the text and JSON outputs write with a blank, with '_' instead.
const char* stateLabel(Monitor::LinkState state) {
    return state == Monitor::LinkState::GaveUp ? "gave_up" : Monitor::LinkStateName(state);
}

class Families {
public:
    explicit Families(const std::string& endpoint) : endpoint_(endpoint) {}

    MetricFamily& Add(const char* name, const char* help, MetricType type) {
        out_.push_back(MetricFamily{name, help, type, {}});
        return out_.back();
    }
    ClientMetric& Series(MetricFamily& family, std::vector<ClientMetric::Label> labels = {}) {
        ClientMetric m;
        if (!endpoint_.empty()) m.label.push_back({"endpoint", endpoint_});
        for (auto& l : labels) m.label.push_back(std::move(l));
        family.metric.push_back(std::move(m));
        return family.metric.back();
    }
    void Gauge(const char* name, const char* help, double value) {
        Series(Add(name, help, MetricType::Gauge)).gauge.value = value;
    }
    void Counter(const char* name, const char* help, double value) {
        Series(Add(name, help, MetricType::Counter)).counter.value = value;
    }
    void Histogram(const char* name, const char* help, const Monitor::RoundTripHistogram& h) {
        auto& m = Series(Add(name, help, MetricType::Histogram)).histogram;
        m.sample_count = static_cast<std::uint64_t>(h.count);
        m.sample_sum = h.sumMs / 1000.0;
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < h.counts.size(); ++i) {
            cumulative += static_cast<std::uint64_t>(h.counts[i]);
            m.bucket.push_back({cumulative, Monitor::RoundTripHistogram::kBoundsMs[i] / 1000.0});
        }
        m.bucket.push_back({m.sample_count, std::numeric_limits<double>::infinity()});
    }
    std::vector<MetricFamily> Take() { return std::move(out_); }

private:
    std::string endpoint_;
    std::vector<MetricFamily> out_;
};

// The series of the watched endpoint's link.
void linkFamilies(Families& out, const LinkFigures& f) {
    const auto& s = f.monitor;
    out.Gauge("gateway_console_link_up", "1 while the link to the gateway is connected, else 0",
              s.state == Monitor::LinkState::Connected ? 1 : 0);
    {
        auto& family = out.Add("gateway_console_link_state", "1 for the link's current state, 0 for the others",
                               MetricType::Gauge);
        using Monitor::LinkState;
        for (LinkState state : {LinkState::Idle, LinkState::Connecting, LinkState::Connected, LinkState::Reconnecting,
                                LinkState::GaveUp, LinkState::Closed})
            out.Series(family, {{"state", stateLabel(state)}}).gauge.value = state == s.state ? 1 : 0;
    }
    out.Gauge("gateway_console_link_healthy",
              "0 while the link is unresponsive (3 heartbeats in a row timed out), else 1",
              s.health == Monitor::LinkHealth::Unresponsive ? 0 : 1);

    out.Histogram("gateway_console_heartbeat_rtt_seconds", "Round trips of the answered and late heartbeats",
                  s.heartbeatHistogram);
    if (s.heartbeat.count > 0)
        out.Gauge("gateway_console_heartbeat_rtt_p95_seconds",
                  "The 95th percentile (nearest rank) of the last 100 answered and late heartbeat round trips",
                  s.heartbeat.p95 / 1000.0);
    {
        auto& family = out.Add("gateway_console_heartbeats_total", "Heartbeats by result", MetricType::Counter);
        // The heartbeat series counts every echo of an awaited heartbeat, late ones included.
        const std::pair<const char*, int64_t> results[] = {{"answered", s.heartbeat.count - s.heartbeatsLate},
                                                           {"late", s.heartbeatsLate},
                                                           {"timed_out", s.heartbeatsTimedOut},
                                                           {"stale", s.heartbeatsStale},
                                                           {"duplicate", s.heartbeatsDuplicate}};
        for (const auto& [result, n] : results)
            out.Series(family, {{"result", result}}).counter.value = static_cast<double>(n);
    }

    out.Histogram("gateway_console_ping_rtt_seconds", "Round trips of the received pings", s.pingHistogram);
    {
        auto& family = out.Add("gateway_console_pings_total", "Completed pings by result", MetricType::Counter);
        out.Series(family, {{"result", "received"}}).counter.value = static_cast<double>(s.pingsReceived);
        out.Series(family, {{"result", "lost"}}).counter.value = static_cast<double>(s.pingsCompleted - s.pingsReceived);
    }

    // Filled when the monitor records the connected socket's TCP figures; absent until then. The
    // round trip goes with the connection: after a drop it would describe one that is gone.
    if (f.tcpRttSeconds && s.state == Monitor::LinkState::Connected)
        out.Gauge("gateway_console_tcp_rtt_seconds", "The kernel's smoothed round trip of the link's TCP connection",
                  *f.tcpRttSeconds);
    if (f.tcpRetransmits)
        out.Counter("gateway_console_tcp_retransmits_total", "Segments of the link's TCP connection sent again",
                    static_cast<double>(*f.tcpRetransmits));

    out.Counter("gateway_console_outages_total", "Drops of a connected link", static_cast<double>(s.outageCount));
    out.Counter("gateway_console_reconnects_total", "Outages that ended with the link connected again",
                static_cast<double>(s.reconnectCount));
    out.Counter("gateway_console_downtime_seconds_total",
                "Time the link spent down: every outage (an open one up to now) and, after a failed first "
                "connect request, the time from it to the first connect",
                s.totalDowntimeSeconds);
    out.Gauge("gateway_console_link_ever_connected", "1 once the link has been connected, 0 while it never was",
              s.everConnected ? 1 : 0);
    out.Counter("gateway_console_connect_requests_total",
                "Connect requests: the first and each one made again after the link gave up or was closed",
                static_cast<double>(s.connectRequests));
    out.Histogram("gateway_console_client_delay_seconds",
                  "From the kernel's receive stamp of an answered echo to the moment the main thread handled it",
                  s.clientDelayHistogram);
}

}  // namespace

std::vector<MetricFamily> LinkMetricFamilies(const LinkFigures& f) {
    const auto& s = f.monitor;
    Families out(f.endpoint);
    if (!f.endpoint.empty()) linkFamilies(out, f);
    {
        auto& family = out.Add("gateway_console_log_lines_total", "Console lines by level", MetricType::Counter);
        using Monitor::LogLevel;
        for (LogLevel level : {LogLevel::Log, LogLevel::Warning, LogLevel::Error})
            out.Series(family, {{"level", Monitor::LogLevelName(level)}}).counter.value =
                static_cast<double>(s.logLines[static_cast<std::size_t>(level)]);
    }
    {
        auto& family = out.Add("gateway_console_build_info", "Always 1; the console's version in its label", MetricType::Gauge);
        out.Series(family, {{"version", f.version}}).gauge.value = 1;
    }
    return out.Take();
}

std::string ParseMetricsAddress(const std::string& text) {
    const auto bad = [&](const std::string& why) { return std::invalid_argument("--metrics '" + text + "': " + why); };
    std::string host, portText;
    bool v6 = false;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw bad("a bracketed IPv6 address must be followed by :PORT");
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
        v6 = true;
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) throw bad("expected HOST:PORT, e.g. 127.0.0.1:9464");
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) throw bad("write an IPv6 address in brackets, [::1]:9464");
    }
    unsigned char addr[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), addr) != 1)
        throw bad(v6 ? "not an IPv6 address" : "HOST must be a numeric IPv4 address (or [IPv6])");
    int port = -1;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() || port < 0 || port > 65535)
        throw bad("PORT must be 0-65535");
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

class MetricsServer::Collector {
public:
    explicit Collector(std::string endpoint) : endpoint_(std::move(endpoint)) {}

    // On the HTTP server's thread, for every scrape.
    std::string Page() const {
        LinkFigures f;
        {
            std::lock_guard lock(mutex_);
            f.endpoint = endpoint_;
        }
        f.version = eng::app::Version();
        f.monitor = Monitor::LinkMonitor::Get().Snapshot();
        // TCP's view as the monitor took it with the last answered heartbeat.
        if (f.monitor.tcp) {
            f.tcpRttSeconds = f.monitor.tcp->rttMs / 1000.0;
            f.tcpRetransmits = f.monitor.tcp->retransmits;
        }
        return prometheus::TextSerializer().Serialize(LinkMetricFamilies(f));
    }
    void SetEndpoint(const std::string& endpoint) {
        std::lock_guard lock(mutex_);
        endpoint_ = endpoint;
    }

private:
    mutable std::mutex mutex_;
    std::string endpoint_;
};

MetricsServer::MetricsServer(const std::string& hostPort, std::string endpoint, MetricsHttpOptions options)
    : collector_(std::make_shared<Collector>(std::move(endpoint))) {
    const std::string address = ParseMetricsAddress(hostPort);
    const auto colon = address.rfind(':');
    host_ = address.substr(0, colon);
    const std::string bare = host_.front() == '[' ? host_.substr(1, host_.size() - 2) : host_;
    const auto port = static_cast<uint16_t>(std::stoi(address.substr(colon + 1)));
    try {
        http_ = std::make_unique<MetricsHttpServer>(
            bare, port, [collector = collector_] { return collector->Page(); }, std::move(options),
            [](const std::string& line) { eng::enginelog::Write(eng::LogType::Warning, line); });
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot serve metrics on " + hostPort + ": " + e.what());
    }
}

MetricsServer::~MetricsServer() = default;

int MetricsServer::Port() const { return http_->Port(); }

std::string MetricsServer::Url() const { return "http://" + host_ + ":" + std::to_string(Port()) + "/metrics"; }

void MetricsServer::SetEndpoint(const std::string& endpoint) { collector_->SetEndpoint(endpoint); }

void MetricsEndpointLabel::Update() {
    auto inst = Base::Debuger::Instance();
    if (!eng::IsAlive(inst)) return;
    if (inst->connectEndpoint == shown_) return;
    shown_ = inst->connectEndpoint;
    server_->SetEndpoint(shown_);
}

}  // namespace app
