#pragma once
// TLS for tests of the metrics server: a self-signed certificate for 127.0.0.1 and ::1 made with
// OpenSSL's API into a folder, and a blocking HTTPS exchange over loopback that verifies the
// server against it (optionally presenting a client certificate), bounded by a time-out.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/app/http_get.hpp"

namespace gc::test {

// Writes DIR/NAME.crt (self-signed, CN name, subjectAltName IP:127.0.0.1 and IP:::1, valid from a
// minute ago for an hour) and DIR/NAME.key (P-256). Throws std::runtime_error when OpenSSL fails.
inline void MakeSelfSignedCertificate(const std::filesystem::path& dir, const std::string& name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("OpenSSL cannot make a key or a certificate");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:::1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    const bool signedOk = X509_sign(cert, key, EVP_sha256()) > 0;
    std::FILE* c = std::fopen((dir / (name + ".crt")).c_str(), "w");
    std::FILE* k = std::fopen((dir / (name + ".key")).c_str(), "w");
    const bool written = c && k && PEM_write_X509(c, cert) == 1 &&
                         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) std::fclose(c);
    if (k) std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!signedOk || !written) throw std::runtime_error("OpenSSL cannot sign or write the certificate " + name);
}

struct TlsExchange {
    bool handshake = false;  // the handshake succeeded and the server's certificate verified
    HttpResponse response;   // the first answer; status 0 when none
};

// Sends request over TLS to host:port, trusting caFile alone and checking that the certificate
// is for host's address, presenting clientCert and clientKey when given; reads until the server
// closes. With TLS 1.3 a refused client certificate shows as no answer, not as a failed handshake.
inline TlsExchange HttpsExchange(const std::string& host, int port, const std::string& request, const std::string& caFile,
                                 const std::string& clientCert = {}, const std::string& clientKey = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    TlsExchange out;
    const int fd = ConnectTcp(host, port);
    if (fd < 0) return out;
    // Blocking calls, each bounded: a server that stalls fails the test instead of hanging it.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
    if (!clientCert.empty()) {
        SSL_CTX_use_certificate_file(ctx, clientCert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, clientKey.c_str(), SSL_FILETYPE_PEM);
    }
    SSL* ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
        out.handshake = true;
        std::string all;
        if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
            char buf[16384];
            for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
        }
        out.response = TakeResponse(all);
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return out;
}

}  // namespace gc::test
