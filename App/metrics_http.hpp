#pragma once
// The HTTP/1.1 server behind --metrics: one page (GET and HEAD of one path) and the two health
// pages, optionally over TLS and behind basic authentication, served from one thread of its own
// running its own io_context, every connection a few handlers on it, never a thread (a second
// thread checks passwords, see basicAuth). Idle and slow clients cost a descriptor and a timer each and cannot hold up a scrape:
//   - a request head must be complete within headTimeout of its first byte (of the accept, for a
//     connection's first request); a client that trickles bytes is cut at that deadline, which
//     no byte moves
//   - a kept-alive connection waits keepAliveTimeout for the next request's first byte, and
//     serves at most maxRequestsPerConnection requests (the last one answered with
//     "Connection: close")
//   - a head longer than maxHeadBytes is answered 431 and the connection closed
//   - at most maxConnections connections are open; one more closes the connection that has been
//     waiting for a request the longest (the newest is refused only when none is waiting)
//   - an answer must be taken by the client within writeTimeout
//   - a failed accept (out of descriptors, EMFILE) is retried after acceptRetryDelay, never ends
//     the server
//   - a TLS handshake must be done within headTimeout of the accept, like a head
// Answers: 200 for GET and HEAD of the path (HEAD: the same headers, Content-Length included,
// no body); 200 "OK" for /-/healthy; 200 "OK" for /-/ready once ready() holds, 503 before; 401
// with "WWW-Authenticate: Basic" for any request (every path, the health pages included) without
// the credentials of one of basicAuth's users, when there are users; 404 for another path, 405
// with "Allow: GET, HEAD" for another method on a page's path, 400 for a malformed head, 505 for an HTTP version other than 1.x (1.2 and up are answered as
// 1.1), 500 when the page cannot be made. An answer to a request with a body, an error answer (400, 431, 505, 500) and
// the last answer of a connection close it; the rest keep it open as HTTP/1.1 (or HTTP/1.0 with
// "Connection: keep-alive") asks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app {

class BasicAuth;

// What the server asks of a client's certificate (the web configuration's client_auth_type).
enum class ClientAuth {
    None,              // NoClientCert: none asked for
    Request,           // RequestClientCert: asked for, any or none taken, not verified
    RequireAny,        // RequireAnyClientCert: one required, not verified
    VerifyIfGiven,     // VerifyClientCertIfGiven: none taken; one given must verify
    RequireAndVerify,  // RequireAndVerifyClientCert: one required, and it must verify
};

enum class TlsVersion { Tls10, Tls11, Tls12, Tls13 };

// TLS for the server: a certificate chain and its key in PEM files, read once when the server
// starts.
struct TlsSettings {
    std::string certFile;      // PEM, the server's certificate first, then its chain
    std::string keyFile;       // PEM, the certificate's private key, unencrypted
    ClientAuth clientAuth = ClientAuth::None;
    std::string clientCaFile;  // PEM, the authorities client certificates are verified against
    TlsVersion minVersion = TlsVersion::Tls12;
    TlsVersion maxVersion = TlsVersion::Tls13;
};

// Reads the files and builds what the server would serve TLS with, to find a fault before the
// server starts. Throws std::invalid_argument naming the file and the reason ("cannot read
// /etc/x/cert.pem: No such file or directory", "... does not match the certificate"); any thread.
void CheckTlsSettings(const TlsSettings& tls);

struct MetricsHttpOptions {
    std::string path = "/metrics";                      // the one page; a query string is ignored
    std::string contentType = "text/plain; version=0.0.4; charset=utf-8";
    std::chrono::milliseconds headTimeout{5000};        // = 5 s, see above
    std::chrono::milliseconds keepAliveTimeout{20000};  // = 20 s: longer than a 15 s scrape interval
    std::chrono::milliseconds writeTimeout{5000};       // = 5 s
    std::chrono::milliseconds lingerTimeout{1000};      // = 1 s: reading what a closed client still sends
    std::chrono::milliseconds acceptRetryDelay{100};    // = 100 ms after a failed accept
    std::size_t maxHeadBytes = 8192;                    // = 8 KiB, request line and headers
    int maxRequestsPerConnection = 100;
    // 0: the default, 1024 but never more than half the process's descriptor limit
    // (RLIMIT_NOFILE, soft, when the server starts), so that the rest of the process keeps
    // descriptors of its own.
    std::size_t maxConnections = 0;
    std::string healthyPath = "/-/healthy";  // 200 "OK" while the server runs
    std::string readyPath = "/-/ready";      // 200 "OK" once ready() holds, else 503 "Not ready"
    // Asked on the server's thread for every request of readyPath; must not throw. Null: ready.
    std::function<bool()> ready;
    std::optional<TlsSettings> tls;  // none: plain HTTP
    // Users and their bcrypt hashes; null: no authentication. Credentials found right before are
    // taken on the server's thread; others cost a bcrypt computation (tens of milliseconds) on a
    // checker thread of the server's own, one at a time, so that wrong passwords do not hold up
    // a scraper whose credentials are remembered.
    std::shared_ptr<const BasicAuth> basicAuth;
};

class MetricsHttpServer {
public:
    // The page's body; runs on the server's thread for every GET and HEAD of the path. An
    // exception is answered 500 and logged.
    using Page = std::function<std::string()>;
    // One line about the server's own trouble (a failing accept, a page that threw), on the
    // server's thread; must not throw. Each failing streak of accepts is one line, and one more
    // when accepting works again.
    using Log = std::function<void(const std::string&)>;

    // Listens on host (numeric IPv4 or IPv6, without brackets) and port (0: a free one) at once;
    // throws std::system_error with the system's reason (e.g. "Address already in use") when it
    // cannot, std::invalid_argument for a host that is not a numeric address or TLS settings
    // that CheckTlsSettings refuses.
    MetricsHttpServer(const std::string& host, uint16_t port, Page page, MetricsHttpOptions options = {},
                      Log log = {});
    // Closes the listener and every connection, and joins the server's thread.
    ~MetricsHttpServer();
    MetricsHttpServer(const MetricsHttpServer&) = delete;
    MetricsHttpServer& operator=(const MetricsHttpServer&) = delete;

    uint16_t Port() const;  // the port listened on (the one picked when 0 was asked for)
    std::size_t MaxConnections() const;

    // Counts since the start; any thread.
    struct Stats {
        std::int64_t accepted = 0;
        std::int64_t acceptFailures = 0;  // accepts that failed and were retried after a pause
        std::int64_t requests = 0;        // heads answered, whatever the status
        std::int64_t timedOut = 0;        // connections cut at a deadline (head, keep-alive, write)
        std::int64_t evicted = 0;         // connections closed to make room for a new one
        std::int64_t refused = 0;         // new connections closed at once: full, none waiting
        std::int64_t open = 0;            // connections open now
        std::int64_t tlsFailures = 0;     // TLS handshakes that failed (the connection closed)
        std::int64_t unauthorized = 0;    // requests answered 401
    };
    Stats GetStats() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace app
