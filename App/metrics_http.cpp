// The metrics endpoint's HTTP/1.1 server. Everything runs on the server's one thread: the accept
// loop, each connection's read, write and deadline handlers, and the page itself; only the bcrypt
// check of credentials not remembered runs on a checker thread, which posts its verdict back to
// the server's thread and touches no connection. A connection is
// owned by the server's table of open connections and by its pending handlers; closing it takes
// it out of the table, and it goes when its last handler has run. The connections waiting for a
// request (a head under way, a kept-alive connection between requests, a closing one reading
// what its client still sends) are also in a list ordered by when they began to wait, which is
// what a full server takes the connection to close from. With TLS a connection is the same
// handlers over an SSL stream: a handshake first (under the head deadline), and at the end the
// TLS close instead of a half-close.
#include "App/metrics_http.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "App/basic_auth.hpp"

namespace app {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultMaxConnections = 1024;
constexpr std::size_t kReadChunk = 4096;

// Descriptors of the server must not reach the programs the console starts (ping): a listening
// socket held by a child would keep the port after the console is gone.
void closeOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool isTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A request head as far as this server needs it. status is 0 for a well-formed head, else the
// error status to answer with.
struct RequestHead {
    int status = 0;
    std::string method;
    std::string path;  // without the query string; from an absolute-form target, the path part
    bool keepAlive = false;
    bool hasBody = false;
    std::string authorization;  // the Authorization header's value; empty when none
};

// head: the request line and the header lines, each ending in LF or CRLF, without the empty line
// that ends the head.
RequestHead parseHead(std::string_view head) {
    RequestHead r;
    const auto bad = [&r](int status = 400) {
        r.status = status;
        return r;
    };
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const auto nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    }
    if (lines.empty()) return bad();
    for (std::string_view line : lines)
        for (char c : line)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return bad();

    // method SP request-target SP HTTP-version, single spaces.
    const std::string_view requestLine = lines.front();
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) return bad();
    const std::string_view method = requestLine.substr(0, sp1);
    std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = requestLine.substr(sp2 + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar) || target.empty() ||
        target.find('\t') != std::string_view::npos)
        return bad();
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(version[5])) ||
        version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7])))
        return bad();
    // Another 1.x is answered as 1.1, the highest this server speaks; another major version not.
    if (version[5] != '1') return bad(505);
    const bool http11 = version[7] != '0';
    // The absolute form (http://host/metrics), which a server must take as well as the origin form.
    if (const auto scheme = target.find("://"); target.front() != '/' && scheme != std::string_view::npos) {
        const auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    r.method = std::string(method);
    r.path = std::string(target.substr(0, target.find('?')));

    bool close = false, keepAlive = false, chunked = false;
    std::optional<std::uint64_t> contentLength;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto colon = line.find(':');
        // A line that continues the one before (obs-fold) starts with a blank and has no name.
        if (colon == std::string_view::npos || colon == 0) return bad();
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), isTokenChar)) return bad();
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Connection")) {
            std::string_view rest = value;
            while (!rest.empty()) {
                const auto comma = rest.find(',');
                const std::string_view option = trimmed(rest.substr(0, comma));
                if (equalsIgnoringCase(option, "close")) close = true;
                if (equalsIgnoringCase(option, "keep-alive")) keepAlive = true;
                rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
            }
        } else if (equalsIgnoringCase(name, "Content-Length")) {
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return bad();
            if (contentLength && *contentLength != n) return bad();
            contentLength = n;
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            chunked = true;
        } else if (equalsIgnoringCase(name, "Authorization")) {
            // Two sets of credentials: which one a proxy checked is anyone's guess.
            if (!r.authorization.empty()) return bad();
            r.authorization = std::string(value);
        }
    }
    // Both framings at once is how requests are smuggled past a proxy.
    if (chunked && contentLength) return bad();
    r.hasBody = chunked || (contentLength && *contentLength > 0);
    r.keepAlive = !close && (http11 || keepAlive);
    return r;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Error";
    }
}

// The Date header's value, IMF-fixdate; the names written out so that no locale changes them.
std::string httpDate() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7], t.tm_mday,
                  kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// extraHeaders: whole header lines, each ending in CRLF.
std::string response(int status, const std::string& contentType, const std::string& body, bool withBody,
                     bool keepAlive, const char* extraHeaders = nullptr) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    out += "Date: " + httpDate() + "\r\n";
    out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (extraHeaders) out += extraHeaders;
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    if (withBody) out += body;
    return out;
}

std::size_t defaultMaxConnections() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kDefaultMaxConnections;
    return std::max<std::size_t>(1, std::min<std::size_t>(kDefaultMaxConnections, limit.rlim_cur / 2));
}

using TlsStream = asio::ssl::stream<tcp::socket>;

// A PEM file the TLS library is about to read: its own errors say little about a file that is
// not there or not readable.
void checkReadable(const std::string& file, const char* what) {
    if (file.empty()) throw std::invalid_argument(std::string("no ") + what + " file given");
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) throw std::invalid_argument(std::string("cannot read the ") + what + " " + file + ": " + std::strerror(errno));
    std::fclose(f);
}

int protocolVersion(TlsVersion v) {
    switch (v) {
        case TlsVersion::Tls10: return TLS1_VERSION;
        case TlsVersion::Tls11: return TLS1_1_VERSION;
        case TlsVersion::Tls12: return TLS1_2_VERSION;
        case TlsVersion::Tls13: return TLS1_3_VERSION;
    }
    return TLS1_2_VERSION;
}

std::unique_ptr<asio::ssl::context> makeTlsContext(const TlsSettings& tls) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    const auto fail = [](const std::string& what, const std::string& file, const asio::error_code& ec) {
        throw std::invalid_argument(what + " " + file + ": " + ec.message());
    };
    asio::error_code ec;
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                         asio::ssl::context::single_dh_use,
                     ec);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), protocolVersion(tls.minVersion)) != 1 ||
        SSL_CTX_set_max_proto_version(ctx->native_handle(), protocolVersion(tls.maxVersion)) != 1)
        throw std::invalid_argument("the TLS library refuses the versions asked for");
    checkReadable(tls.certFile, "certificate");
    ctx->use_certificate_chain_file(tls.certFile, ec);
    if (ec) fail("cannot use the certificate", tls.certFile, ec);
    checkReadable(tls.keyFile, "key");
    ctx->use_private_key_file(tls.keyFile, asio::ssl::context::pem, ec);
    if (ec) fail("cannot use the key", tls.keyFile, ec);
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        throw std::invalid_argument("the key " + tls.keyFile + " does not match the certificate " + tls.certFile);
    const bool verifies = tls.clientAuth == ClientAuth::VerifyIfGiven || tls.clientAuth == ClientAuth::RequireAndVerify;
    if (verifies && tls.clientCaFile.empty())
        throw std::invalid_argument("client certificates are to be verified, but no client_ca_file is given");
    if (!tls.clientCaFile.empty()) {
        checkReadable(tls.clientCaFile, "client CA file");
        ctx->load_verify_file(tls.clientCaFile, ec);
        if (ec) fail("cannot use the client CA file", tls.clientCaFile, ec);
    }
    switch (tls.clientAuth) {
        case ClientAuth::None: ctx->set_verify_mode(asio::ssl::verify_none); break;
        case ClientAuth::Request:
        case ClientAuth::RequireAny:
            ctx->set_verify_mode(asio::ssl::verify_peer | (tls.clientAuth == ClientAuth::RequireAny
                                                               ? asio::ssl::verify_fail_if_no_peer_cert
                                                               : 0));
            // Asked for, not checked: any certificate passes.
            ctx->set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
            break;
        case ClientAuth::VerifyIfGiven: ctx->set_verify_mode(asio::ssl::verify_peer); break;
        case ClientAuth::RequireAndVerify:
            ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
            break;
    }
    return ctx;
}

}  // namespace

void CheckTlsSettings(const TlsSettings& tls) { makeTlsContext(tls); }

class MetricsHttpServer::Impl {
public:
    class Connection;

    Impl(MetricsHttpOptions options, Page page, Log log)
        : options_(std::move(options)), page_(std::move(page)), log_(std::move(log)),
          maxConnections_(options_.maxConnections > 0 ? options_.maxConnections : defaultMaxConnections()),
          tls_(options_.tls ? makeTlsContext(*options_.tls) : nullptr) {}

    void Listen(const std::string& host, uint16_t port);
    void Run() {
        thread_ = std::thread([this] {
            // A handler that throws is a fault of this file; the server goes on with the rest.
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    say(std::string("metrics server: ") + e.what());
                }
            }
        });
    }
    void Stop() {
        asio::post(io_, [this] {
            asio::error_code ignored;
            acceptor_.close(ignored);
            acceptRetry_.cancel();
            std::vector<std::shared_ptr<Connection>> all;
            for (auto& [id, c] : open_) all.push_back(c);
            for (auto& c : all) closeConnection(*c);
        });
        if (thread_.joinable()) thread_.join();
        // A verdict posted after io_ stopped is dropped with io_, its connection closed already.
        checker_.join();
    }

    uint16_t port = 0;  // set by Listen, before the thread starts
    std::size_t MaxConnections() const { return maxConnections_; }
    Stats GetStats() const {
        Stats s;
        s.accepted = accepted_.load();
        s.acceptFailures = acceptFailures_.load();
        s.requests = requests_.load();
        s.timedOut = timedOut_.load();
        s.evicted = evicted_.load();
        s.refused = refused_.load();
        s.open = openCount_.load();
        s.tlsFailures = tlsFailures_.load();
        s.unauthorized = unauthorized_.load();
        return s;
    }

private:
    void accept();
    void onAccepted(tcp::socket socket);
    void closeConnection(Connection& c);
    void startWaiting(Connection& c, bool first);
    void stopWaiting(Connection& c);
    void say(const std::string& line) {
        if (log_) log_(line);
    }

    asio::io_context io_{1};
    tcp::acceptor acceptor_{io_};
    asio::steady_timer acceptRetry_{io_};
    const MetricsHttpOptions options_;
    const Page page_;
    const Log log_;
    const std::size_t maxConnections_;
    const std::unique_ptr<asio::ssl::context> tls_;  // null: plain HTTP
    // Checks credentials not remembered (bcrypt), one at a time; its verdicts are posted to io_.
    asio::thread_pool checker_{1};
    std::map<std::uint64_t, std::shared_ptr<Connection>> open_;  // server thread
    std::list<Connection*> waiting_;  // server thread; oldest first, see the top of the file
    std::uint64_t nextId_ = 1;
    bool acceptFailing_ = false;
    std::atomic<std::int64_t> accepted_{0}, acceptFailures_{0}, requests_{0}, timedOut_{0}, evicted_{0}, refused_{0},
        openCount_{0}, tlsFailures_{0}, unauthorized_{0};
    std::thread thread_;
};

class MetricsHttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Impl& server, tcp::socket socket, std::uint64_t id) : server_(server), timer_(server.io_), id_(id) {
        if (server.tls_) tls_.emplace(std::move(socket), *server.tls_);
        else plain_.emplace(std::move(socket));
    }

    void Start() {
        phase_ = Phase::Head;
        arm(Clock::now() + server_.options_.headTimeout);
        server_.startWaiting(*this, false);
        if (!tls_) {
            read();
            return;
        }
        tls_->async_handshake(asio::ssl::stream_base::server, [this, self = shared_from_this()](const asio::error_code& ec) {
            if (closed_) return;
            if (ec) {
                server_.tlsFailures_.fetch_add(1);
                server_.closeConnection(*this);
                return;
            }
            read();
        });
    }

    // Closes the socket and ends every pending operation; closeConnection, which calls it, also
    // takes the connection out of the server's table and list.
    void Close() {
        if (closed_) return;
        closed_ = true;
        asio::error_code ignored;
        socket().close(ignored);
        timer_.cancel();
    }

    std::uint64_t id() const { return id_; }
    // Its place in the server's list of waiting connections, while `waiting`; server thread.
    std::list<Connection*>::iterator waitingAt;
    bool waiting = false;

private:
    enum class Phase {
        Head,    // reading a request head, under the head deadline
        Idle,    // kept alive between requests, waiting for the next one's first byte
        Check,   // a complete request waiting for the checker's verdict on its credentials
        Write,   // writing an answer
        Linger,  // answered for the last time; reading and dropping what the client still sends
    };

    void arm(Clock::time_point deadline) {
        deadline_ = deadline;
        timer_.expires_at(deadline);
        timer_.async_wait([this, self = shared_from_this()](const asio::error_code& ec) {
            if (closed_ || ec == asio::error::operation_aborted) return;
            // A wait that completed just before a later deadline replaced it.
            if (Clock::now() < deadline_) return;
            if (phase_ != Phase::Linger) server_.timedOut_.fetch_add(1);
            server_.closeConnection(*this);
        });
    }

    tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }

    template <class Handler>
    void readSome(Handler&& handler) {
        if (tls_) tls_->async_read_some(asio::buffer(chunk_), std::forward<Handler>(handler));
        else plain_->async_read_some(asio::buffer(chunk_), std::forward<Handler>(handler));
    }

    template <class Handler>
    void writeAll(Handler&& handler) {
        if (tls_) asio::async_write(*tls_, asio::buffer(out_), std::forward<Handler>(handler));
        else asio::async_write(*plain_, asio::buffer(out_), std::forward<Handler>(handler));
    }

    void read() {
        readSome([this, self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
            if (closed_) return;
            if (ec) {
                server_.closeConnection(*this);
                return;
            }
            if (phase_ == Phase::Linger) {
                read();
                return;
            }
            if (phase_ == Phase::Idle) {
                phase_ = Phase::Head;
                arm(Clock::now() + server_.options_.headTimeout);
            }
            in_.append(chunk_.data(), n);
            handleInput();
        });
    }

    // Answers the head at the front of in_ when it is complete, else reads on.
    void handleInput() {
        // Empty lines before a request line are to be ignored.
        std::size_t skip = 0;
        while (skip < in_.size() && (in_[skip] == '\r' || in_[skip] == '\n')) ++skip;
        if (skip > 0) {
            in_.erase(0, skip);
            scanned_ = 0;
        }
        std::optional<std::size_t> headLength, consumed;
        while (!headLength) {
            const auto nl = in_.find('\n', scanned_);
            if (nl == std::string::npos) break;
            const std::size_t lineLength = nl - scanned_ - (nl > scanned_ && in_[nl - 1] == '\r' ? 1 : 0);
            if (lineLength == 0) {
                headLength = scanned_;
                consumed = nl + 1;
            } else {
                scanned_ = nl + 1;
            }
        }
        const std::size_t limit = server_.options_.maxHeadBytes;
        if ((headLength && *headLength > limit) || (!headLength && in_.size() > limit)) {
            answer(431, "Request header fields too large\n", true, false);
            return;
        }
        if (!headLength) {
            read();
            return;
        }
        const RequestHead head = parseHead(std::string_view(in_).substr(0, *headLength));
        in_.erase(0, *consumed);
        scanned_ = 0;
        ++served_;
        const bool last = served_ >= server_.options_.maxRequestsPerConnection;
        if (head.status != 0) {
            answer(head.status, std::string(reasonPhrase(head.status)) + "\n", true, false);
            return;
        }
        // A body is not read: the answer is the connection's last.
        const bool keepAlive = head.keepAlive && !head.hasBody && !last;
        const bool isHead = head.method == "HEAD";
        const auto& auth = server_.options_.basicAuth;
        // Before the path is looked at: without credentials not even a 404 tells what is served.
        if (!auth || auth->Remembered(head.authorization)) {
            route(head, keepAlive, isHead);
            return;
        }
        // A bcrypt computation takes tens of milliseconds: on the checker's thread, so that a
        // stream of wrong passwords cannot hold up the scrapes whose credentials are remembered.
        // Nothing is read meanwhile; the head deadline still runs.
        server_.stopWaiting(*this);
        phase_ = Phase::Check;
        asio::post(server_.checker_, [this, self = shared_from_this(), head, keepAlive, isHead, auth]() mutable {
            const bool right = auth->Check(head.authorization);
            asio::post(server_.io_, [this, self = std::move(self), head = std::move(head), keepAlive, isHead, right] {
                if (closed_) return;
                if (right) {
                    route(head, keepAlive, isHead);
                } else {
                    server_.unauthorized_.fetch_add(1);
                    answer(401, "Unauthorized\n", !isHead, keepAlive, "WWW-Authenticate: Basic\r\n");
                }
            });
        });
    }

    // Answers a well-formed request whose credentials, if any were needed, were right.
    void route(const RequestHead& head, bool keepAlive, bool isHead) {
        const MetricsHttpOptions& o = server_.options_;
        const bool health = head.path == o.healthyPath || head.path == o.readyPath;
        if (head.path != o.path && !health) {
            answer(404, "Not found\n", !isHead, keepAlive);
        } else if (head.method != "GET" && !isHead) {
            answer(405, "Method not allowed\n", true, keepAlive, "Allow: GET, HEAD\r\n");
        } else if (head.path == o.readyPath && o.ready && !o.ready()) {
            answer(503, "Not ready\n", !isHead, keepAlive);
        } else if (health) {
            answer(200, "OK\n", !isHead, keepAlive);
        } else {
            std::string page;
            try {
                page = server_.page_();
            } catch (const std::exception& e) {
                server_.say(std::string("metrics server: the page failed: ") + e.what());
                answer(500, "The metrics could not be collected\n", !isHead, false);
                return;
            }
            write(response(200, server_.options_.contentType, page, !isHead, keepAlive), keepAlive);
        }
    }

    void answer(int status, const std::string& text, bool withBody, bool keepAlive,
                const char* extraHeaders = nullptr) {
        write(response(status, "text/plain; charset=utf-8", text, withBody, keepAlive, extraHeaders), keepAlive);
    }

    void write(std::string bytes, bool keepAlive) {
        server_.requests_.fetch_add(1);
        server_.stopWaiting(*this);
        out_ = std::move(bytes);
        phase_ = Phase::Write;
        arm(Clock::now() + server_.options_.writeTimeout);
        writeAll([this, keepAlive, self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                              if (closed_) return;
                              if (ec) {
                                  server_.closeConnection(*this);
                                  return;
                              }
                              out_.clear();
                              if (!keepAlive) {
                                  linger();
                              } else if (!in_.empty()) {
                                  // The next request came with this one (pipelined).
                                  phase_ = Phase::Head;
                                  arm(Clock::now() + server_.options_.headTimeout);
                                  server_.startWaiting(*this, false);
                                  handleInput();
                              } else {
                                  phase_ = Phase::Idle;
                                  arm(Clock::now() + server_.options_.keepAliveTimeout);
                                  server_.startWaiting(*this, false);
                                  read();
                              }
                          });
    }

    // Closing with unread bytes in the socket would send a reset, which can destroy the answer
    // before the client has read it: end the sending side, then read until the client closes too
    // (or the linger time is over).
    // With TLS the close is TLS's own: a close_notify sent, and what the client sends read and
    // dropped until its close_notify or its close (or the linger time is over).
    void linger() {
        phase_ = Phase::Linger;
        in_.clear();
        arm(Clock::now() + server_.options_.lingerTimeout);
        server_.startWaiting(*this, true);
        if (tls_) {
            tls_->async_shutdown([this, self = shared_from_this()](const asio::error_code&) {
                if (!closed_) server_.closeConnection(*this);
            });
            return;
        }
        asio::error_code ignored;
        plain_->shutdown(tcp::socket::shutdown_send, ignored);
        read();
    }

    Impl& server_;
    std::optional<tcp::socket> plain_;  // one of the two
    std::optional<TlsStream> tls_;
    asio::steady_timer timer_;
    const std::uint64_t id_;
    Phase phase_ = Phase::Head;
    Clock::time_point deadline_{};
    bool closed_ = false;
    int served_ = 0;
    std::string in_;
    std::size_t scanned_ = 0;  // in_ holds no end of the head before this (the start of a line)
    std::string out_;
    std::array<char, kReadChunk> chunk_{};
};

void MetricsHttpServer::Impl::Listen(const std::string& host, uint16_t port) {
    asio::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) throw std::invalid_argument("not a numeric address: " + host);
    const tcp::endpoint endpoint(address, port);
    // The system's own words for a failure ("Address already in use"), from the standard
    // library's category rather than asio's.
    const auto fail = [](const asio::error_code& e) { throw std::system_error(e.value(), std::system_category()); };
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) fail(ec);
    closeOnExec(acceptor_.native_handle());
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) fail(ec);
    acceptor_.bind(endpoint, ec);
    if (ec) fail(ec);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail(ec);
    this->port = acceptor_.local_endpoint().port();
    accept();
}

void MetricsHttpServer::Impl::accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec == asio::error::connection_aborted) {
            accept();  // the client gave up before it was taken; nothing is wrong here
            return;
        }
        if (ec) {
            // Out of descriptors, or memory: pause and try again rather than spin or stop.
            acceptFailures_.fetch_add(1);
            if (!acceptFailing_)
                say("metrics server: accept failed: " + std::system_category().message(ec.value()) +
                    "; trying again every " + std::to_string(options_.acceptRetryDelay.count()) + " ms");
            acceptFailing_ = true;
            acceptRetry_.expires_after(options_.acceptRetryDelay);
            acceptRetry_.async_wait([this](const asio::error_code& wec) {
                if (!wec) accept();
            });
            return;
        }
        if (acceptFailing_) say("metrics server: accepting again");
        acceptFailing_ = false;
        onAccepted(std::move(socket));
        accept();
    });
}

void MetricsHttpServer::Impl::onAccepted(tcp::socket socket) {
    accepted_.fetch_add(1);
    closeOnExec(socket.native_handle());
    if (open_.size() >= maxConnections_) {
        if (waiting_.empty()) {
            refused_.fetch_add(1);
            asio::error_code ignored;
            socket.close(ignored);
            return;
        }
        evicted_.fetch_add(1);
        closeConnection(*waiting_.front());
    }
    const std::uint64_t id = nextId_++;
    auto c = std::make_shared<Connection>(*this, std::move(socket), id);
    open_.emplace(id, c);
    openCount_.store(static_cast<std::int64_t>(open_.size()));
    c->Start();
}

void MetricsHttpServer::Impl::closeConnection(Connection& c) {
    const auto keep = c.shared_from_this();  // the table may hold the last owner
    stopWaiting(c);
    c.Close();
    open_.erase(c.id());
    openCount_.store(static_cast<std::int64_t>(open_.size()));
}

void MetricsHttpServer::Impl::startWaiting(Connection& c, bool first) {
    stopWaiting(c);
    c.waitingAt = first ? waiting_.insert(waiting_.begin(), &c) : waiting_.insert(waiting_.end(), &c);
    c.waiting = true;
}

void MetricsHttpServer::Impl::stopWaiting(Connection& c) {
    if (!c.waiting) return;
    waiting_.erase(c.waitingAt);
    c.waiting = false;
}

MetricsHttpServer::MetricsHttpServer(const std::string& host, uint16_t port, Page page, MetricsHttpOptions options,
                                     Log log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(page), std::move(log))) {
    impl_->Listen(host, port);
    impl_->Run();
}

MetricsHttpServer::~MetricsHttpServer() { impl_->Stop(); }

uint16_t MetricsHttpServer::Port() const { return impl_->port; }

std::size_t MetricsHttpServer::MaxConnections() const { return impl_->MaxConnections(); }

MetricsHttpServer::Stats MetricsHttpServer::GetStats() const { return impl_->GetStats(); }

}  // namespace app
