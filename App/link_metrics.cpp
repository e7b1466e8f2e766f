/*
 * Turns a snapshot of the link monitor into metric families and serves them as text over HTTP. One
 * static table holds a row per family, its description together with the function that adds its
 * series, so the description list and a scrape come from the same source. A scrape runs on the
 * HTTP server's thread: the collector copies the endpoint, takes a fresh snapshot and the process
 * figures, lets the rows fill their families and serializes the result. The main thread passes in
 * the endpoint and the ready flag through MetricsEndpointLabel. The parsers for the listen address
 * and the histogram bounds throw std::invalid_argument on bad text.
 */
#include "App/link_metrics.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <prometheus/text_serializer.h>

#include <charconv>
#include <cmath>
#include <cstdio>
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
using Monitor::LinkState;
using Monitor::LogLevel;
using Monitor::MonitorSnapshot;
using S = MonitorSnapshot;

// The series' label values: what the text and JSON outputs write with a blank, with '_' instead.
const char* stateLabel(LinkState state) {
    return state == LinkState::GaveUp ? "gave_up" : Monitor::LinkStateName(state);
}

// Both the described label values and the served series are made by walking this array, so the two
// agree. A state missing here would have no series, and while it was current every state series
// would read 0.
constexpr LinkState kStates[] = {LinkState::Idle,         LinkState::Connecting, LinkState::Connected,
                                 LinkState::Reconnecting, LinkState::GaveUp,     LinkState::Closed};
constexpr LogLevel kLevels[] = {LogLevel::Log, LogLevel::Warning, LogLevel::Error};

// One label value and how to read its count. The lambdas in the tables capture nothing, so they
// convert to plain function pointers and the tables can be constexpr.
template <class Figures>
struct CountOf {
    const char* label;
    int64_t (*read)(const Figures&);
};
using Count = CountOf<S>;
using PingFigures = S::PingMethodFigures;

// gateway_console_heartbeats_total{result}, one line per result. The heartbeat series counts
// every echo of an awaited heartbeat, late ones included.
constexpr Count kHeartbeatResults[] = {
    {"answered", [](const S& s) { return s.heartbeat.count - s.heartbeatsLate; }},
    {"late", [](const S& s) { return s.heartbeatsLate; }},
    {"timed_out", [](const S& s) { return s.heartbeatsTimedOut; }},
    {"stale", [](const S& s) { return s.heartbeatsStale; }},
    {"duplicate", [](const S& s) { return s.heartbeatsDuplicate; }},
};

// gateway_console_pings_total{method,result}, for each method.
constexpr CountOf<PingFigures> kPingResults[] = {
    {"received", [](const PingFigures& f) { return f.received; }},
    {"lost", [](const PingFigures& f) { return f.completed - f.received; }},
};

// Takes the table as an array reference so that its length is deduced, and a new line in a table
// needs no change here.
template <class Figures, std::size_t N>
std::vector<std::string> labelsOf(const CountOf<Figures> (&counts)[N]) {
    std::vector<std::string> out;
    for (const auto& c : counts) out.emplace_back(c.label);
    return out;
}

std::vector<std::string> stateLabels() {
    std::vector<std::string> out;
    for (LinkState state : kStates) out.emplace_back(stateLabel(state));
    return out;
}

std::vector<std::string> methodLabels() {
    std::vector<std::string> out;
    for (Base::PingMethod method : Base::kPingFigureMethods) out.emplace_back(Base::PingMethodName(method));
    return out;
}

std::vector<std::string> levelLabels() {
    std::vector<std::string> out;
    for (LogLevel level : kLevels) out.emplace_back(Monitor::LogLevelName(level));
    return out;
}

// A bound in milliseconds as the seconds it was written in: 15 significant digits give back the
// decimal value of --histogram-buckets, which the division alone can miss by a bit (0.0073 s).
double secondsOfBound(double ms) {
    // The longest result of this format has 22 characters (sign, 15 digits, point and an exponent
    // such as e-308), so 32 bytes hold it with its terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", ms / 1000.0);
    return std::strtod(text, nullptr);
}

// The series of one family as a row's fill adds them: each with the endpoint label (when one is
// watched) and the row's own label.
class Family {
public:
    // Appends to the caller's family and keeps the endpoint by reference, so both must outlive
    // this object. An empty endpoint means no endpoint label, and a null label or byLabel leaves
    // that label out.
    Family(MetricFamily& family, const std::string& endpoint, const char* label, const char* byLabel = nullptr)
        : family_(family), endpoint_(endpoint), label_(label), byLabel_(byLabel) {}

    // The value of the row's byLabel for the series added from now on.
    void By(std::string value) { byValue_ = std::move(value); }

    // A gauge's or a counter's value, as the family's type says.
    void Value(double value, const std::string& labelValue = {}) {
        // Each call adds a new series. Calling twice with the same label values would put a
        // duplicate series in the family, as nothing here looks for an existing one.
        ClientMetric& m = series(labelValue);
        if (family_.type == MetricType::Counter) m.counter.value = value;
        else m.gauge.value = value;
    }
    void Histogram(const Monitor::RoundTripHistogram& h) {
        auto& m = series({}).histogram;
        m.sample_count = static_cast<std::uint64_t>(h.count);
        m.sample_sum = h.sumMs / 1000.0;
        // The monitor's counts are per bucket, while the exposition format wants each bucket to
        // include the ones below it: counts of 2, 3 and 1 are written as 2, 5 and 6.
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < h.counts.size(); ++i) {
            cumulative += static_cast<std::uint64_t>(h.counts[i]);
            m.bucket.push_back({cumulative, secondsOfBound(h.boundsMs[i])});
        }
        // The last bucket takes the total instead of the running sum, so round trips above the
        // highest bound show up here: with counts 2, 3 and 1 and a total of 8, the bounds end at 6
        // and this one says 8.
        m.bucket.push_back({m.sample_count, std::numeric_limits<double>::infinity()});
    }
    template <class Figures, std::size_t N>
    void Counts(const CountOf<Figures> (&counts)[N], const Figures& figures) {
        for (const auto& c : counts) Value(static_cast<double>(c.read(figures)), c.label);
    }

private:
    // The returned reference points into the family's vector and holds only until the next series
    // is added, so callers fill the value in right away.
    ClientMetric& series(const std::string& labelValue) {
        ClientMetric m;
        if (!endpoint_.empty()) m.label.push_back({"endpoint", endpoint_});
        // Uses the value By() set last, so a fill must call By() before it adds the series that
        // belong to it.
        if (byLabel_) m.label.push_back({byLabel_, byValue_});
        if (label_) m.label.push_back({label_, labelValue});
        family_.metric.push_back(std::move(m));
        return family_.metric.back();
    }
    MetricFamily& family_;
    const std::string& endpoint_;
    const char* label_;
    const char* byLabel_;
    std::string byValue_;
};

// The description and the fill stay side by side: LinkMetricTable() hands out the first,
// LinkMetricFamilies() runs the second. The fill gets a Family already set up with the labels
// named in info.
struct Row {
    LinkMetricInfo info;
    // Adds the family's series; a family left without any is not served (a figure not known yet).
    void (*fill)(Family& out, const LinkFigures& f);
};

// The families in the order of a scrape, one row each. A new family: its row here and its row in
// docs/fleet.md's table of metrics (a test compares them); a new label value of a family with a
// table of counts (kHeartbeatResults, kPingResults): its line in that table, and the value in the
// family's row of docs/fleet.md.
const std::vector<Row>& rows() {
    // Built once, on first use; the language makes that initialisation thread-safe, so scrapes and
    // other callers can share it. In the longer rows the values after the label's are: whether the
    // family needs a watched endpoint, the second label and its values, and whether the series
    // carry the endpoint label.
    static const std::vector<Row> table{
        {{"gateway_console_link_up", MetricType::Gauge, "1 while the link to the gateway is connected, else 0"},
         [](Family& out, const LinkFigures& f) { out.Value(f.monitor.state == LinkState::Connected ? 1 : 0); }},
        {{"gateway_console_link_state", MetricType::Gauge, "1 for the link's current state, 0 for the others", "state",
          stateLabels()},
         [](Family& out, const LinkFigures& f) {
             // One series per state on every scrape, exactly one of them 1, so a state that was
             // left goes to 0 instead of disappearing.
             for (LinkState state : kStates) out.Value(state == f.monitor.state ? 1 : 0, stateLabel(state));
         }},
        {{"gateway_console_link_healthy", MetricType::Gauge,
          "0 while the link is unresponsive (3 heartbeats in a row timed out), else 1"},
         [](Family& out, const LinkFigures& f) {
             out.Value(f.monitor.health == Monitor::LinkHealth::Unresponsive ? 0 : 1);
         }},
        {{"gateway_console_heartbeat_rtt_seconds", MetricType::Histogram,
          "Round trips of the answered and late heartbeats"},
         [](Family& out, const LinkFigures& f) { out.Histogram(f.monitor.heartbeatHistogram); }},
        {{"gateway_console_heartbeat_rtt_p95_seconds", MetricType::Gauge,
          "The 95th percentile (nearest rank) of the last 100 answered and late heartbeat round trips"},
         [](Family& out, const LinkFigures& f) {
             // With no round trip yet nothing is added, and the empty family is left off the page,
             // so no made-up 0 is served as a percentile.
             if (f.monitor.heartbeat.count > 0) out.Value(f.monitor.heartbeat.p95 / 1000.0);
         }},
        {{"gateway_console_heartbeats_total", MetricType::Counter, "Heartbeats by result", "result",
          labelsOf(kHeartbeatResults)},
         [](Family& out, const LinkFigures& f) { out.Counts(kHeartbeatResults, f.monitor); }},
        // The ping series, one per method that gave the figures (both, whether or not the
        // configured method uses it: a series that appears later reads as missing data).
        {{"gateway_console_ping_rtt_seconds", MetricType::Histogram, "Round trips of the received pings by method",
          nullptr, {}, true, "method", methodLabels()},
         [](Family& out, const LinkFigures& f) {
             for (Base::PingMethod method : Base::kPingFigureMethods) {
                 // Sets the method label for the histogram added next; the order of these two
                 // lines matters.
                 out.By(Base::PingMethodName(method));
                 out.Histogram(f.monitor.PingFiguresOf(method).histogram);
             }
         }},
        {{"gateway_console_pings_total", MetricType::Counter, "Completed pings by method and result", "result",
          labelsOf(kPingResults), true, "method", methodLabels()},
         [](Family& out, const LinkFigures& f) {
             for (Base::PingMethod method : Base::kPingFigureMethods) {
                 out.By(Base::PingMethodName(method));
                 out.Counts(kPingResults, f.monitor.PingFiguresOf(method));
             }
         }},
        // Filled when the monitor records the connected socket's TCP figures; absent until then.
        // The round trip goes with the connection: after a drop it would describe one that is gone.
        {{"gateway_console_tcp_rtt_seconds", MetricType::Gauge,
          "The kernel's smoothed round trip of the link's TCP connection"},
         [](Family& out, const LinkFigures& f) {
             if (f.tcpRttSeconds && f.monitor.state == LinkState::Connected) out.Value(*f.tcpRttSeconds);
         }},
        {{"gateway_console_tcp_retransmits_total", MetricType::Counter,
          "Segments of the link's TCP connection sent again"},
         [](Family& out, const LinkFigures& f) {
             // Not tied to the connected state, unlike the round trip above: the count is served
             // whenever the monitor has TCP figures.
             if (f.tcpRetransmits) out.Value(static_cast<double>(*f.tcpRetransmits));
         }},
        {{"gateway_console_outages_total", MetricType::Counter, "Drops of a connected link"},
         [](Family& out, const LinkFigures& f) { out.Value(static_cast<double>(f.monitor.outageCount)); }},
        {{"gateway_console_reconnects_total", MetricType::Counter, "Outages that ended with the link connected again"},
         [](Family& out, const LinkFigures& f) { out.Value(static_cast<double>(f.monitor.reconnectCount)); }},
        {{"gateway_console_downtime_seconds_total", MetricType::Counter,
          "Time the link spent down: every outage (an open one up to now) and, after a failed first "
          "connect request, the time from it to the first connect"},
         [](Family& out, const LinkFigures& f) { out.Value(f.monitor.totalDowntimeSeconds); }},
        {{"gateway_console_link_ever_connected", MetricType::Gauge,
          "1 once the link has been connected, 0 while it never was"},
         [](Family& out, const LinkFigures& f) { out.Value(f.monitor.everConnected ? 1 : 0); }},
        {{"gateway_console_connect_requests_total", MetricType::Counter,
          "Connect requests: the first and each one made again after the link gave up or was closed"},
         [](Family& out, const LinkFigures& f) { out.Value(static_cast<double>(f.monitor.connectRequests)); }},
        {{"gateway_console_client_delay_seconds", MetricType::Histogram,
          "From the kernel's receive stamp of an answered echo to the moment the main thread handled it"},
         [](Family& out, const LinkFigures& f) { out.Histogram(f.monitor.clientDelayHistogram); }},
        // The process's own series: there with or without a watched endpoint.
        {{"gateway_console_log_lines_total", MetricType::Counter, "Console lines by level", "level", levelLabels(),
          false},
         [](Family& out, const LinkFigures& f) {
             // The level's numeric value is the index into logLines, so a new level needs a slot
             // there as well as an entry in kLevels.
             for (LogLevel level : kLevels)
                 out.Value(static_cast<double>(f.monitor.logLines[static_cast<std::size_t>(level)]),
                           Monitor::LogLevelName(level));
         }},
        {{"gateway_console_build_info", MetricType::Gauge, "Always 1; the console's version in its label", "version", {},
          false},
         [](Family& out, const LinkFigures& f) { out.Value(1, f.version); }},
        // The round trips' jitter over the window of the p95 (the last 100); absent below two.
        {{"gateway_console_heartbeat_rtt_jitter_seconds", MetricType::Gauge,
          "The mean absolute difference of successive round trips among the last 100 answered and late heartbeats"},
         [](Family& out, const LinkFigures& f) {
             if (f.monitor.heartbeat.count > 1) out.Value(f.monitor.heartbeat.windowJitter / 1000.0);
         }},
        {{"gateway_console_ping_rtt_jitter_seconds", MetricType::Gauge,
          "The mean absolute difference of successive round trips among the last 100 received pings"},
         [](Family& out, const LinkFigures& f) {
             if (f.monitor.ping.count > 1) out.Value(f.monitor.ping.windowJitter / 1000.0);
         }},
        // The process's figures under the names every exporter uses, without the endpoint label.
        {{"process_cpu_seconds_total", MetricType::Counter, "User and system CPU time of the process, seconds", nullptr,
          {}, false, nullptr, {}, false},
         [](Family& out, const LinkFigures& f) {
             // The five process rows are left off the page together when the process figures could
             // not be had.
             if (f.process) out.Value(f.process->cpuSeconds);
         }},
        {{"process_resident_memory_bytes", MetricType::Gauge, "Resident memory of the process, bytes", nullptr, {},
          false, nullptr, {}, false},
         [](Family& out, const LinkFigures& f) {
             if (f.process) out.Value(f.process->residentBytes);
         }},
        {{"process_open_fds", MetricType::Gauge, "File descriptors the process has open", nullptr, {}, false, nullptr, {}, false},
         [](Family& out, const LinkFigures& f) {
             if (f.process) out.Value(f.process->openFds);
         }},
        {{"process_max_fds", MetricType::Gauge, "The process's limit of open file descriptors (soft)", nullptr, {},
          false, nullptr, {}, false},
         [](Family& out, const LinkFigures& f) {
             if (f.process) out.Value(f.process->maxFds);
         }},
        {{"process_start_time_seconds", MetricType::Gauge, "Start time of the process, seconds since the Unix epoch",
          nullptr, {}, false, nullptr, {}, false},
         [](Family& out, const LinkFigures& f) {
             if (f.process) out.Value(f.process->startTimeSeconds);
         }},
    };
    return table;
}

}  // namespace

// Lists every family without needing any figures, including those a scrape would leave out because
// their value isn't known yet.
std::vector<LinkMetricInfo> LinkMetricTable() {
    std::vector<LinkMetricInfo> out;
    for (const Row& row : rows()) out.push_back(row.info);
    return out;
}

std::vector<MetricFamily> LinkMetricFamilies(const LinkFigures& f) {
    std::vector<MetricFamily> out;
    for (const Row& row : rows()) {
        // Without a watched endpoint the link's families are skipped whole; the log line, build
        // and process rows are still served.
        if (row.info.link && f.endpoint.empty()) continue;
        MetricFamily family{row.info.name, row.info.help, row.info.type, {}};
        // Static because Family keeps a reference. Both sides of the conditional below are const
        // std::string lvalues, so it yields a reference; a literal in its place would make a
        // temporary that is gone before the fill runs.
        static const std::string kNoEndpoint;
        Family series(family, row.info.endpointLabel ? f.endpoint : kNoEndpoint, row.info.label, row.info.byLabel);
        row.fill(series, f);
        // A fill that added no series shows that its figure isn't known, and the family is dropped
        // together with its help and type lines.
        if (!family.metric.empty()) out.push_back(std::move(family));
    }
    return out;
}

std::string ParseMetricsAddress(const std::string& text) {
    const auto bad = [&](const std::string& why) { return std::invalid_argument("--metrics '" + text + "': " + why); };
    std::string host, portText;
    bool v6 = false;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        // The length is tested before the character after the bracket is read, so "[::1]" alone is
        // refused without reading past the text. For "[::1]:9464" the bracket is at 4, the host is
        // "::1" and the port text starts at 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw bad("a bracketed IPv6 address must be followed by :PORT");
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
        v6 = true;
    } else {
        // Splits at the last colon. An IPv6 address without brackets then still has colons in its
        // host part, as "::1:9464" leaves "::1", and is refused below instead of being split at a
        // guess.
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) throw bad("expected HOST:PORT, e.g. 127.0.0.1:9464");
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) throw bad("write an IPv6 address in brackets, [::1]:9464");
    }
    // Large enough for either family. The bytes themselves are not used, only whether the text
    // parsed; names such as localhost fail here, as inet_pton does no lookup.
    unsigned char addr[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), addr) != 1)
        throw bad(v6 ? "not an IPv6 address" : "HOST must be a numeric IPv4 address (or [IPv6])");
    int port = -1;
    // Three kinds of bad port are caught by different parts of the test: "80x" stops before the
    // end, a number too big for an int sets ec, and "-1" or "70000" parse but fall outside the
    // range. Port 0 is accepted.
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() || port < 0 || port > 65535)
        throw bad("PORT must be 0-65535");
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// What the HTTP server's thread and the main thread share. The mutex guards the endpoint and the
// ready flag is atomic. The server's callbacks hold it by shared_ptr, so it lives as long as any
// of them can still run.
class MetricsServer::Collector {
public:
    explicit Collector(std::string endpoint) : endpoint_(std::move(endpoint)) {}

    // On the HTTP server's thread, for every scrape.
    std::string Page() const {
        LinkFigures f;
        {
            // Held just for the copy, so a slow snapshot or serialization doesn't keep
            // SetEndpoint() waiting on the main thread.
            std::lock_guard lock(mutex_);
            f.endpoint = endpoint_;
        }
        f.version = eng::app::Version();
        f.monitor = Monitor::LinkMonitor::Get().Snapshot();
        f.process = ReadProcessFigures();
        // TCP's view as the monitor took it with the last answered heartbeat.
        if (f.monitor.tcp) {
            // The monitor keeps milliseconds; the metric is in seconds. Without TCP figures both
            // optional values stay unset and their rows add nothing.
            f.tcpRttSeconds = f.monitor.tcp->rttMs / 1000.0;
            f.tcpRetransmits = f.monitor.tcp->retransmits;
        }
        return prometheus::TextSerializer().Serialize(LinkMetricFamilies(f));
    }
    void SetEndpoint(const std::string& endpoint) {
        std::lock_guard lock(mutex_);
        endpoint_ = endpoint;
    }
    std::atomic<bool> ready{false};

private:
    mutable std::mutex mutex_;
    std::string endpoint_;
};

// Parses the address before the try block, so a malformed one reaches the caller as
// std::invalid_argument, while a failure to start the server becomes a std::runtime_error naming
// the address as given.
MetricsServer::MetricsServer(const std::string& hostPort, std::string endpoint, MetricsHttpOptions options)
    : tls_(options.tls.has_value()), collector_(std::make_shared<Collector>(std::move(endpoint))) {
    // A ready check supplied by the caller is kept; otherwise readiness follows the flag that
    // SetReady() sets.
    if (!options.ready) options.ready = [collector = collector_] { return collector->ready.load(); };
    const std::string address = ParseMetricsAddress(hostPort);
    // The last colon, since an IPv6 host has colons of its own.
    const auto colon = address.rfind(':');
    host_ = address.substr(0, colon);
    // The server gets the address without brackets, while host_ keeps them for Url(): "[::1]" is
    // passed on as "::1".
    const std::string bare = host_.front() == '[' ? host_.substr(1, host_.size() - 2) : host_;
    // ParseMetricsAddress() has already limited the port to 0-65535, so neither the conversion nor
    // the cast can fail or cut it.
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

std::string MetricsServer::Url() const { return (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(Port()) + "/metrics"; }

void MetricsServer::SetEndpoint(const std::string& endpoint) { collector_->SetEndpoint(endpoint); }

// Only ever sets the flag: once ready, the collector is never marked unready again.
void MetricsServer::SetReady() { collector_->ready.store(true); }

// Reads a comma-separated list of bounds in seconds and returns them in milliseconds, the unit of
// the monitor's histograms: "0.005,0.01" gives 5 and 10. secondsOfBound() turns them back for the
// page.
std::vector<double> ParseHistogramBuckets(const std::string& text) {
    const auto bad = [&](const std::string& why) {
        return std::invalid_argument("--histogram-buckets '" + text + "': " + why);
    };
    std::vector<double> seconds;
    std::size_t at = 0;
    for (;;) {
        const auto comma = text.find(',', at);
        // An empty text, a doubled comma or a trailing one yields an empty item, which is refused
        // below; no bound is silently skipped.
        const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        double v = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
        // The finite test is needed because from_chars also reads "inf" and "nan" as numbers.
        // Blanks around a number are refused too.
        if (item.empty() || ec != std::errc() || end != item.data() + item.size() || !std::isfinite(v))
            throw bad("'" + item + "' is not a number of seconds (e.g. 0.005)");
        if (v <= 0) throw bad("bounds are positive, not " + item);
        if (!seconds.empty() && v <= seconds.back()) throw bad("bounds must be strictly increasing: " + item + " follows a bound at least as large");
        seconds.push_back(v);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    // Converted after the checks, so the comparisons and the messages work on the seconds as they
    // were written.
    std::vector<double> ms;
    for (double s : seconds) ms.push_back(s * 1000.0);
    return ms;
}

// Meant to run every frame on the main thread. Readiness comes first and doesn't depend on the
// console object, so the server reports ready even while there is no live instance to take an
// endpoint from.
void MetricsEndpointLabel::Update() {
    // The first frame: start-up is over and the console runs.
    if (!readySet_) {
        server_->SetReady();
        readySet_ = true;
    }
    auto inst = Base::Debuger::Instance();
    if (!eng::IsAlive(inst)) return;
    // Compares with the endpoint passed on last, so the collector's lock is taken on a change and
    // not in every frame.
    if (inst->connectEndpoint == shown_) return;
    shown_ = inst->connectEndpoint;
    server_->SetEndpoint(shown_);
}

}  // namespace app
