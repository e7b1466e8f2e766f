// The metrics endpoint's guard and its extra pages over loopback: /-/healthy and /-/ready, TLS
// with a certificate made here (and client certificates), basic authentication against bcrypt
// hashes made here, web configuration files that must be refused, the process_* figures, and
// --histogram-buckets.
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "App/basic_auth.hpp"
#include "App/link_metrics.hpp"
#include "App/metrics_http.hpp"
#include "App/process_metrics.hpp"
#include "App/web_config.hpp"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "tests/app/http_get.hpp"
#include "tests/app/tls_client.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;
using gc::test::HttpExchange;

namespace {

// Runs real servers on loopback and checks what comes back over the socket. Most tests fill a
// MetricsHttpOptions, pass it to serve() and send raw request text through get() or the TLS
// client; the page is this fixed text, so a body can be compared exactly. The WebConfig fixture
// gets its options from a YAML file and certificates written to a temporary folder. Other tests
// call the credential check, the process figures and the bucket parser directly. The last test
// changes the process-wide LinkMonitor and has to put its default buckets back.
const std::string kPage = "gateway_console_up 1\n";

// Port 0 lets the system pick a free port, which callers read back with Port(). The server lives
// until the test's pointer goes, so whatever a callback in the options captures by reference must
// be declared before it.
std::unique_ptr<app::MetricsHttpServer> serve(app::MetricsHttpOptions options) {
    return std::make_unique<app::MetricsHttpServer>("127.0.0.1", 0, [] { return kPage; }, std::move(options));
}

// Each line in headers must bring its own \r\n, because the blank line that ends the head is added
// right after them. HttpExchange is told about HEAD because such an answer announces a
// Content-Length but carries no body.
gc::test::HttpResponse get(const app::MetricsHttpServer& server, const std::string& path,
                           const std::string& headers = {}, const std::string& method = "GET") {
    return HttpExchange("127.0.0.1", server.Port(), method + " " + path + " HTTP/1.0\r\n" + headers + "\r\n", 0, 5s,
                        method == "HEAD");
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, and code
// that opens it next reads the whole text. An existing file is overwritten.
void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// Builds an Authorization value by Base64: three bytes make 24 bits, which are cut into four 6-bit
// indexes into the alphabet. For "a:b" the bytes 61 3A 62 (hex) give 24, 19, 41 and 34, so the
// result is "Basic YTpi".
std::string basic(const std::string& userAndPassword) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < userAndPassword.size(); i += 3) {
        // The cast matters where char is signed: a byte above 127 would otherwise widen to a
        // negative number and spoil the bits above it.
        unsigned bits = static_cast<unsigned char>(userAndPassword[i]) << 16;
        if (i + 1 < userAndPassword.size()) bits |= static_cast<unsigned char>(userAndPassword[i + 1]) << 8;
        if (i + 2 < userAndPassword.size()) bits |= static_cast<unsigned char>(userAndPassword[i + 2]);
        // Shifts bind tighter than &, so this is (bits >> 18) & 63.
        out += kAlphabet[bits >> 18 & 63];
        out += kAlphabet[bits >> 12 & 63];
        // A last group of one byte ends in "==" and one of two bytes in "=", so the length is
        // always a multiple of four. "pw" has two bytes and gets one "=".
        out += i + 1 < userAndPassword.size() ? kAlphabet[bits >> 6 & 63] : '=';
        out += i + 2 < userAndPassword.size() ? kAlphabet[bits & 63] : '=';
    }
    return "Basic " + out;
}

}  // namespace

// /-/healthy answers while the server runs; /-/ready follows ready(), which the console sets at
// its first frame; both take HEAD and refuse other methods like /metrics.
TEST(MetricsHealth, HealthyAlwaysReadyOnceReady) {
    // Atomic because the server asks for it while the test thread sets it, and declared before the
    // server so that it outlives the callback that refers to it.
    std::atomic<bool> ready{false};
    app::MetricsHttpOptions options;
    options.ready = [&ready] { return ready.load(); };
    const auto server = serve(options);

    const auto healthy = get(*server, "/-/healthy");
    EXPECT_EQ(healthy.status, 200);
    EXPECT_EQ(healthy.body, "OK\n");
    const auto notReady = get(*server, "/-/ready");
    EXPECT_EQ(notReady.status, 503);
    EXPECT_EQ(notReady.body, "Not ready\n");
    EXPECT_EQ(get(*server, "/metrics").status, 200) << "not ready yet still serves the page";

    ready = true;
    // The query string must not take part in matching the path.
    const auto nowReady = get(*server, "/-/ready?probe=1");
    EXPECT_EQ(nowReady.status, 200);
    EXPECT_EQ(nowReady.body, "OK\n");
    const auto head = get(*server, "/-/ready", {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // HEAD reports the length GET would have sent, the three bytes of "OK\n", though no body
    // follows.
    EXPECT_EQ(head.Header("Content-Length"), "3");
    const auto post = get(*server, "/-/healthy", {}, "POST");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
    // One letter short of a real page: paths are matched whole, not by prefix.
    EXPECT_EQ(get(*server, "/-/health").status, 404);
}

// The console's server: not ready until SetReady (MetricsEndpointLabel calls it at the first frame).
TEST(MetricsHealth, MetricsServerIsReadyAfterSetReady) {
    app::MetricsServer server("127.0.0.1:0", "");
    EXPECT_EQ(gc::test::HttpGet(server.Port(), "/-/ready").status, 503);
    server.SetReady();
    EXPECT_EQ(gc::test::HttpGet(server.Port(), "/-/ready").status, 200);
    // rfind with position 0 can match only at the start, so this is a "starts with" test. The port
    // is left out because the system chose it.
    EXPECT_EQ(server.Url().rfind("http://127.0.0.1:", 0), 0u) << server.Url();
}

// Credentials as a scraper sends them, and the ways they can be wrong.
TEST(BasicAuth, ChecksCredentialsAgainstBcryptHashes) {
    // 4 is the lowest cost bcrypt allows, which keeps the many checks below fast.
    const app::BasicAuth auth({{"prometheus", app::BcryptHash("s3cret:with colon", 4)},
                               {"grafana", app::BcryptHash("other", 4)}});
    // The header field is the whole value after "Authorization: ". Where a case needs only the
    // encoded part, substr(6) cuts off "Basic ", which is six characters.
    struct Case {
        std::string header;
        bool ok;
    } cases[] = {
        {basic("prometheus:s3cret:with colon"), true},  // the password may hold ':'
        {basic("grafana:other"), true},
        {"basic " + basic("grafana:other").substr(6), true},  // the scheme in any case
        {basic("prometheus:s3cret:with colo"), false},
        {basic("prometheus:"), false},
        {basic("grafana:s3cret:with colon"), false},  // another user's password
        {basic("nobody:other"), false},
        {basic("prometheus"), false},  // no ':'
        {"", false},
        {"Basic", false},
        {"Basic !!!!", false},
        {basic("grafana:other").substr(0, basic("grafana:other").size() - 1), false},  // not a multiple of 4
        {"Bearer " + basic("grafana:other").substr(6), false},
    };
    // Both rounds expect the same answers, so remembering a check may neither let a wrong password
    // in nor shut a right one out.
    for (int round = 0; round < 2; ++round)  // the second round from what was remembered
        for (const auto& c : cases) EXPECT_EQ(auth.Check(c.header), c.ok) << c.header << " round " << round;
}

TEST(BasicAuth, RefusesHashesThatAreNotBcryptNamingTheUserOnly) {
    const std::string sha512 = "$6$salt$IxDD3jeSOb5eB1CX5LBsqZFVkJdido3OUILO5Ifz5iwMuTS4XMS130MTSuDDl3aCI6WouIL9AjRbLCelDCy.g.";
    // A well-formed hash is 60 characters, and the variants below each spoil one thing in it: 59
    // characters is one too few, "$2b$03" puts a cost below the minimum in place of the first six
    // characters, and "$2x$" changes the version.
    const std::string good = app::BcryptHash("x", 4);
    for (const std::string& hash : {sha512, std::string("$2b$10$short"), good.substr(0, 59), "$2b$03" + good.substr(6),
                                    "$2x$" + good.substr(4), std::string("plain")}) {
        // ADD_FAILURE lets the remaining hashes run after one is wrongly taken. Only
        // std::invalid_argument is caught, so an exception of an unrelated type fails the test as
        // well.
        try {
            app::BasicAuth auth({{"alice", hash}});
            ADD_FAILURE() << "taken: " << hash;
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("'alice'"), std::string::npos) << what;
            // The message may name the user but must not repeat the configured hash, since such
            // messages end up in logs and on terminals.
            EXPECT_EQ(what.find(hash), std::string::npos) << "the hash is in the message: " << what;
        }
    }
}

// Every path, the health pages included, wants the credentials: 401 with the challenge without
// them, the connection kept for the retry with them.
TEST(BasicAuth, ServerAnswers401WithTheChallengeOnEveryPath) {
    app::MetricsHttpOptions options;
    options.basicAuth = std::make_shared<app::BasicAuth>(std::map<std::string, std::string>{
        {"prometheus", app::BcryptHash("pw", 4)}});
    const auto server = serve(options);
    // "/nothing" is in the list to show that credentials are checked before the path is looked up:
    // without them an unknown page answers 401 just like a real one.
    for (const char* path : {"/metrics", "/-/healthy", "/-/ready", "/nothing"}) {
        SCOPED_TRACE(path);
        for (const std::string& headers : {std::string(), "Authorization: " + basic("prometheus:wrong") + "\r\n",
                                           "Authorization: " + basic("someone:pw") + "\r\n"}) {
            const auto r = get(*server, path, headers);
            EXPECT_EQ(r.status, 401) << headers;
            EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic");
            EXPECT_EQ(r.body.find("pw"), std::string::npos);
        }
        const auto ok = get(*server, path, "Authorization: " + basic("prometheus:pw") + "\r\n");
        // options.ready was never set here, and /-/ready still gives 200: a server without that
        // callback counts as ready.
        EXPECT_EQ(ok.status, std::string(path) == "/nothing" ? 404 : 200);
    }
    const auto twice = get(*server, "/metrics",
                           "Authorization: " + basic("prometheus:pw") + "\r\nAuthorization: " + basic("x:y") + "\r\n");
    EXPECT_EQ(twice.status, 400) << "two sets of credentials";
    // Four paths with three refused requests each make 12. The accepted requests and the 400 for
    // the doubled header are not counted.
    EXPECT_EQ(server->GetStats().unauthorized, 12);

    // HTTP/1.1 keeps the connection after a 401, for the request with credentials.
    const auto keep = HttpExchange("127.0.0.1", server->Port(),
                                   "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                                       basic("prometheus:pw") + "\r\nConnection: close\r\n\r\n");
    // Both requests go out in one write, and the status looked at is that of the first, which had
    // no credentials. "Connection: close" on the second lets the exchange end.
    EXPECT_EQ(keep.status, 401);
    EXPECT_EQ(keep.Header("Connection"), "keep-alive");
}

// Wrong passwords cost a bcrypt computation each, off the server's thread: a stream of them does
// not hold up a scraper whose credentials were found right before.
TEST(BasicAuth, WrongPasswordsDoNotHoldUpARememberedScraper) {
    // Each step in cost doubles the work, so cost 12 takes 256 times as long as the cost 4 used
    // elsewhere. The check has to be slow enough to stand out from the time of a plain request.
    const std::string hash = app::BcryptHash("pw", 12);  // a few hundred ms a check
    app::MetricsHttpOptions options;
    options.basicAuth = std::make_shared<app::BasicAuth>(std::map<std::string, std::string>{{"prometheus", hash}});
    const auto server = serve(options);
    const std::string right = "Authorization: " + basic("prometheus:pw") + "\r\n";
    const auto first = std::chrono::steady_clock::now();
    ASSERT_EQ(get(*server, "/metrics", right).status, 200);  // checked once, remembered
    // Measured on the machine that runs the test, so the limit below scales with its speed instead
    // of being a fixed number of milliseconds.
    const auto oneCheck = std::chrono::steady_clock::now() - first;

    std::vector<int> wrong;
    // Each guess is a different password, so no answer can come from an earlier check; every one
    // needs its own computation.
    for (int i = 0; i < 6; ++i) {
        const int fd = gc::test::ConnectTcp("127.0.0.1", server->Port());
        ASSERT_GE(fd, 0);
        const std::string request = "GET /metrics HTTP/1.0\r\nAuthorization: " + basic("prometheus:guess" + std::to_string(i)) +
                                    "\r\n\r\n";
        // The answers are not read yet, so the checks are still waiting or running when the good
        // scrape follows. MSG_NOSIGNAL turns a connection closed by the server into an error
        // instead of a SIGPIPE that would end the test process.
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        wrong.push_back(fd);
    }
    const auto before = std::chrono::steady_clock::now();
    const auto scrape = get(*server, "/metrics", right);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(scrape.status, 200);
    // Behind even one wrong password's check it would take about oneCheck.
    EXPECT_LT(took, oneCheck / 2) << "waited for the wrong passwords' checks; one takes "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(oneCheck).count() << " ms";
    for (int fd : wrong) {
        std::string all;
        // The wrong guesses must still be answered in the end, not dropped. An HTTP/1.0 request
        // without keep-alive has its connection closed after the answer, which is what ends this
        // read.
        EXPECT_TRUE(gc::test::ReadUntilClosed(fd, all, std::chrono::steady_clock::now() + 10s));
        EXPECT_EQ(gc::test::TakeResponse(all).status, 401);
        close(fd);
    }
    EXPECT_EQ(server->GetStats().unauthorized, 6);
}

// Gives each test its own folder with a web.yml and three key pairs. load() plays the console
// reading its configuration, while path() gives the client side full names for the same files.
class WebConfig : public ::testing::Test {
protected:
    // A self-signed certificate is its own issuer, so the same .crt can be presented by one side
    // and trusted as the CA by the other. "probe" is the server's, "client" belongs to the
    // accepted client, and "other" is trusted by neither side.
    void SetUp() override {
        gc::test::MakeSelfSignedCertificate(dir.Path(), "probe");
        gc::test::MakeSelfSignedCertificate(dir.Path(), "client");
        gc::test::MakeSelfSignedCertificate(dir.Path(), "other");
    }
    // Writes web.yml and loads it.
    app::MetricsHttpOptions load(const std::string& yaml, app::MetricsHttpOptions base = {}) {
        // Overwritten on each call, so one test can load many configurations in turn.
        writeFile(dir.Path() / "web.yml", yaml);
        // base carries settings the tests do not put in the file, such as a short headTimeout. A
        // refused file shows up as the exception LoadWebConfig throws, which is passed on to the
        // caller.
        return app::LoadWebConfig((dir.Path() / "web.yml").string(), std::move(base));
    }
    std::string path(const std::string& name) const { return (dir.Path() / name).string(); }

    gc::test::TempDir dir;
};

// TLS with the files named relative to the configuration's folder, and basic auth over it; a
// client that does not speak TLS gets no answer.
TEST_F(WebConfig, TlsServesTheCertificateAndBasicAuthOverIt) {
    const std::string hash = app::BcryptHash("pw", 4);
    // The YAML names bare files, which only works if they are looked up beside web.yml and not in
    // the directory the test was started from.
    const auto server = serve(load("tls_server_config:\n  cert_file: probe.crt\n  key_file: probe.key\n"
                                   "basic_auth_users:\n  prometheus: " + hash + "\n"));
    const std::string request = "GET /metrics HTTP/1.0\r\nAuthorization: " + basic("prometheus:pw") + "\r\n\r\n";
    const auto tls = gc::test::HttpsExchange("127.0.0.1", server->Port(), request, path("probe.crt"));
    EXPECT_TRUE(tls.handshake);
    EXPECT_EQ(tls.response.status, 200);
    EXPECT_EQ(tls.response.body, kPage);
    const auto noAuth = gc::test::HttpsExchange("127.0.0.1", server->Port(), "GET /-/healthy HTTP/1.0\r\n\r\n",
                                                path("probe.crt"));
    // Healthy needs the credentials over TLS too; the encrypted connection does not stand in for
    // them.
    EXPECT_EQ(noAuth.response.status, 401);

    // Trusting another certificate: the client refuses the server's.
    EXPECT_FALSE(gc::test::HttpsExchange("127.0.0.1", server->Port(), request, path("other.crt")).handshake);
    const auto plain = HttpExchange("127.0.0.1", server->Port(), request, 0, 3s);
    // Status 0 means that no HTTP answer was read: the server closes the connection and does not
    // explain itself in plain text.
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(plain.closed);
    // The two failures are the client that rejected the certificate and the one that sent plain
    // HTTP. The server may count them a moment after the client sees the end, so the test polls.
    EXPECT_TRUE(gc::test::PumpUntil([&] { return server->GetStats().tlsFailures >= 2; }, 3s));
}

// A client that connects and never starts the handshake is cut at the head deadline.
TEST_F(WebConfig, AnIdleTlsClientIsCutAtTheHeadDeadline) {
    app::MetricsHttpOptions base;
    base.headTimeout = 400ms;
    const auto server = serve(load("tls_server_config:\n  cert_file: probe.crt\n  key_file: probe.key\n", base));
    const auto start = std::chrono::steady_clock::now();
    const int fd = gc::test::ConnectTcp("127.0.0.1", server->Port());
    ASSERT_GE(fd, 0);
    std::string ignored;
    // Giving up after 3 s, far beyond the 400 ms deadline, makes a server that never cuts the
    // client fail the test instead of hanging it.
    EXPECT_TRUE(gc::test::ReadUntilClosed(fd, ignored, start + 3s));
    const auto after = std::chrono::steady_clock::now() - start;
    close(fd);
    // The window around 400 ms allows 50 ms of timer slack below and 350 ms of scheduling delay
    // above. The clock starts before the connection is made.
    EXPECT_GE(after, 350ms);
    EXPECT_LE(after, 750ms);
}

// RequireAndVerifyClientCert: a client with a certificate of the client CA gets the page, one
// without or with another gets none.
TEST_F(WebConfig, ClientCertificatesAreRequiredAndVerified) {
    const auto server = serve(load("tls_server_config:\n  cert_file: probe.crt\n  key_file: probe.key\n"
                                   "  client_ca_file: client.crt\n"));  // the mode follows from the CA
    const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
    EXPECT_EQ(gc::test::HttpsExchange("127.0.0.1", server->Port(), request, path("probe.crt"), path("client.crt"),
                                      path("client.key"))
                  .response.status,
              200);
    // The check is on the response, not on the handshake: in TLS 1.3 a client can finish its side
    // before the server has judged the client's certificate, so a completed handshake proves
    // nothing here.
    EXPECT_EQ(gc::test::HttpsExchange("127.0.0.1", server->Port(), request, path("probe.crt")).response.status, 0);
    EXPECT_EQ(gc::test::HttpsExchange("127.0.0.1", server->Port(), request, path("probe.crt"), path("other.crt"),
                                      path("other.key"))
                  .response.status,
              0);
}

// Files the console must refuse at start, each with the line that says why (and no hash in it).
TEST_F(WebConfig, BrokenFilesAreRefusedWithAClearLine) {
    // A complete, valid section. Cases append lines indented by two spaces, which keeps them
    // inside tls_server_config, so the added line is the only thing wrong.
    const std::string tls = "tls_server_config:\n  cert_file: probe.crt\n  key_file: probe.key\n";
    // says is a fragment that has to appear somewhere in the message, so a case can name just the
    // part that matters.
    const struct {
        std::string yaml;
        std::string says;
    } cases[] = {
        {"tls_server_config: [cert_file\n", "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
        {"- a\n- b\n", "must be a YAML mapping"},
        {"tls_server_config:\n  cert_file: missing.crt\n  key_file: probe.key\n",
         "cannot read the certificate " + path("missing.crt") + ": No such file or directory"},
        {"tls_server_config:\n  cert_file: probe.crt\n  key_file: other.key\n",
         "cannot use the key " + path("other.key") + ": key values mismatch"},
        {"tls_server_config:\n  cert_file: probe.crt\n", "tls_server_config has no key_file"},
        {"tls_server_config:\n  cert_file: probe.key\n  key_file: probe.key\n", "cannot use the certificate"},
        {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n", "cipher_suites is not supported"},
        {tls + "  min_version: TLS14\n", "min_version is TLS10, TLS11, TLS12 or TLS13, not 'TLS14'"},
        {tls + "  min_version: TLS13\n  max_version: TLS12\n", "min_version is above max_version"},
        {tls + "  client_auth_type: VerifyClientCertIfGiven\n", "no client_ca_file"},
        {tls + "  client_auth_type: Always\n", "client_auth_type is NoClientCert"},
        {"tls_sever_config:\n  cert_file: probe.crt\n", "unknown key 'tls_sever_config'"},
        {"http_server_config:\n  http2: false\n", "http_server_config is not supported"},
        {"basic_auth_users:\n  alice: $2b$10$notahash\n", "the hash of user 'alice' is not a bcrypt hash"},
        {"basic_auth_users:\n  alice: [a]\n", "the hash of user 'alice' must be a string"},
        {"basic_auth_users:\n  'a:b': " + app::BcryptHash("x", 4) + "\n", "the user name 'a:b' has a ':'"},
        {"basic_auth_users: [alice]\n", "basic_auth_users must be a mapping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        try {
            load(c.yaml);
            ADD_FAILURE() << "taken";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            EXPECT_EQ(what.find("notahash"), std::string::npos) << "the hash is in the message: " << what;
            // Parser and TLS library errors are held to this too, so each refusal fits on a single
            // log line.
            EXPECT_EQ(what.find('\n'), std::string::npos) << "one line: " << what;
        }
    }
    for (const auto& [file, says] : {std::pair{path("none.yml"), "cannot read the file: No such file or directory"},
                                     std::pair{dir.Str(), "is a folder, not a file"}}) {
        try {
            // Called directly because load() would first write a web.yml and read that. These two
            // messages are compared whole, so they also show that the file's path is not part of
            // the text.
            app::LoadWebConfig(file);
            ADD_FAILURE() << "taken: " << file;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), says);
        }
    }
    // Neither section, or empty ones: plain HTTP without users.
    for (const char* yaml : {"", "tls_server_config:\nbasic_auth_users: {}\n"}) {
        // An empty file and a key without a value are both null in YAML, and a null section counts
        // as absent rather than as a mistake.
        const auto options = load(yaml);
        EXPECT_FALSE(options.tls);
        EXPECT_FALSE(options.basicAuth);
    }
}

// The figures against what the test can see of its own process.
TEST(ProcessMetrics, FiguresAreThoseOfThisProcess) {
    const auto before = app::ReadProcessFigures();
    ASSERT_TRUE(before);
    // A pipe takes exactly two descriptors, which gives a known difference between the readings.
    // The second reading must come before the closes, and nothing else in the process may open or
    // close a descriptor in between.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const auto after = app::ReadProcessFigures();
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->openFds, before->openFds + 2);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The figure is the soft limit, the one that makes open() fail, not the hard one.
    EXPECT_EQ(after->maxFds, static_cast<double>(limit.rlim_cur));
    timespec cpu{};
    // Read after the figures, so this clock can only be ahead of them, apart from rounding; 0.02 s
    // is two ticks at 100 ticks per second.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    const double cpuNow = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
    EXPECT_GE(after->cpuSeconds, 0.0);
    EXPECT_LE(after->cpuSeconds, cpuNow + 0.02) << "clock ticks round, at most a tick or two";
    // Wide bounds that catch a wrong unit: 20 MB reported in kilobytes would be about 20000, and
    // in 4 KiB pages about 5000, both far below a million.
    EXPECT_GT(after->residentBytes, 1e6);
    EXPECT_LT(after->residentBytes, 16e9);
    const double now = static_cast<double>(std::time(nullptr));
    // time() gives whole seconds, so a process started within the current second can appear up to
    // a second ahead.
    EXPECT_LE(after->startTimeSeconds, now + 1);
    EXPECT_GT(after->startTimeSeconds, now - 3600) << "this test process started within the hour";
}

// A scrape serves them without the endpoint label, whatever endpoint is watched.
TEST(ProcessMetrics, AScrapeServesThemWithoutTheEndpointLabel) {
    app::MetricsServer server("127.0.0.1:0", "SEA");
    const auto r = gc::test::HttpGet(server.Port(), "/metrics");
    ASSERT_EQ(r.status, 200);
    // The newline before the name pins it to the start of a line, away from the HELP and TYPE
    // lines, and the space right after it rules out a label set: a labelled series would go on
    // with "{".
    for (const char* series : {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
                               "process_max_fds ", "process_start_time_seconds "})
        EXPECT_NE(r.body.find(std::string("\n") + series), std::string::npos) << series << "\n" << r.body;
    EXPECT_NE(r.body.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

// The text is in seconds and the result in milliseconds, so "0.0073" becomes 7.3.
TEST(HistogramBuckets, ParsesStrictlyIncreasingPositiveSeconds) {
    const struct {
        const char* text;
        std::vector<double> ms;  // empty: refused
    } cases[] = {
        {"0.005,0.01,1", {5, 10, 1000}},
        {"2.5", {2500}},
        {"1e-3,0.0073", {1, 7.3}},
        {"", {}},
        {"0", {}},
        {"-0.1,1", {}},
        {"0.1,0.1", {}},
        {"0.2,0.1", {}},
        {"0.1,", {}},
        {",0.1", {}},
        {"0.1;0.2", {}},
        {" 0.1", {}},
        {"0.1s", {}},
        {"inf", {}},
        {"nan", {}},
        {"0x1p-3", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.ms.empty()) {
            EXPECT_THROW(app::ParseHistogramBuckets(c.text), std::invalid_argument);
            continue;
        }
        const auto ms = app::ParseHistogramBuckets(c.text);
        // Stops the test here when the lengths differ, since the loop below indexes both lists
        // with the same i.
        ASSERT_EQ(ms.size(), c.ms.size());
        // Compared with a few units of rounding allowed, because turning seconds into milliseconds
        // need not give exactly the double written as 7.3.
        for (std::size_t i = 0; i < ms.size(); ++i) EXPECT_DOUBLE_EQ(ms[i], c.ms[i]);
    }
    try {
        app::ParseHistogramBuckets("0.1,0.05");
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "--histogram-buckets '0.1,0.05': bounds must be strictly increasing: 0.05 follows a "
                               "bound at least as large");
    }
}

// Set buckets reach the heartbeat and ping histograms as written (le="0.0073", not a neighbour of
// it), the client delay's keep theirs, and a Reset keeps them.
TEST(HistogramBuckets, SetBoundsAreTheHistogramsBuckets) {
    // One monitor is shared by the whole process, so the Reset below clears what earlier tests
    // recorded, and the buckets have to be restored before this test ends.
    auto& m = Monitor::LinkMonitor::Get();
    m.SetRoundTripBuckets(app::ParseHistogramBuckets("0.001,0.0073,0.05"));
    m.Reset();
    m.RecordState(Monitor::LinkState::Connected);
    m.RecordHeartbeat(Monitor::HeartbeatOutcome::Answered, 1, 7.3);  // on a bound: in it
    // 60 ms lies above the last bound of 50 ms, so it appears only under +Inf. Buckets are
    // cumulative: the two heartbeats give 0, 1, 1 and 2 for 0.001, 0.0073, 0.05 and +Inf.
    m.RecordHeartbeat(Monitor::HeartbeatOutcome::Answered, 2, 60);
    m.RecordPing(true, 1, "Ping: system ok", -1, Monitor::PingMethod::System);
    app::LinkFigures f;
    f.endpoint = "SEA";
    // Taken before the buckets are restored; the text below is made from this snapshot and so
    // still shows the bounds that were set.
    f.monitor = m.Snapshot();
    // An empty list brings the default bounds back, which the last check of this test confirms for
    // whatever runs after it.
    m.SetRoundTripBuckets({});
    m.Reset();
    const std::string text = prometheus::TextSerializer().Serialize(app::LinkMetricFamilies(f));
    for (const char* line : {"gateway_console_heartbeat_rtt_seconds_bucket{endpoint=\"SEA\",le=\"0.001\"} 0\n",
                             "gateway_console_heartbeat_rtt_seconds_bucket{endpoint=\"SEA\",le=\"0.0073\"} 1\n",
                             "gateway_console_heartbeat_rtt_seconds_bucket{endpoint=\"SEA\",le=\"0.05\"} 1\n",
                             "gateway_console_heartbeat_rtt_seconds_bucket{endpoint=\"SEA\",le=\"+Inf\"} 2\n",
                             "gateway_console_ping_rtt_seconds_bucket{endpoint=\"SEA\",method=\"system\",le=\"0.0073\"} 1\n",
                             "gateway_console_client_delay_seconds_bucket{endpoint=\"SEA\",le=\"5e-05\"} 0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // A bound that was not in the list must be gone: the set bounds replace the defaults instead
    // of being added to them.
    EXPECT_EQ(text.find("heartbeat_rtt_seconds_bucket{endpoint=\"SEA\",le=\"0.0001\"}"), std::string::npos);
    EXPECT_EQ(Monitor::LinkMonitor::Get().Snapshot().heartbeatHistogram.boundsMs.size(),
              Monitor::RoundTripHistogram::kBoundsMs.size());
}
