#pragma once
// --web-config FILE: TLS and basic authentication for the metrics endpoint, in the YAML web
// configuration file that Prometheus exporters share:
//
//   tls_server_config:
//     cert_file: probe.crt          # PEM; relative paths are taken from the file's folder
//     key_file: probe.key
//     client_auth_type: RequireAndVerifyClientCert   # optional, NoClientCert by default
//     client_ca_file: clients-ca.crt                 # optional; with it the default is
//                                                    # RequireAndVerifyClientCert
//     min_version: TLS12            # optional: TLS10, TLS11, TLS12 (default), TLS13
//     max_version: TLS13            # optional, TLS13 by default
//   basic_auth_users:
//     prometheus: $2b$10$...        # bcrypt hashes only
//
// An empty file, or one with neither section, serves plain HTTP without authentication. Keys of
// the shared format this console does not implement (cipher_suites, http_server_config, ...) and
// unknown keys are refused rather than ignored: a setting an operator relies on must not be
// dropped in silence.
#include <string>

#include "App/metrics_http.hpp"

namespace app {

// Reads FILE and returns base with its tls and basicAuth set from it, the certificate, key and
// CA files read and checked (CheckTlsSettings) and every hash checked (BasicAuth). Throws
// std::invalid_argument with one line naming the fault ("line 3, column 5: ...", "cannot read the
// certificate /etc/x/probe.crt: No such file or directory", "the hash of user 'prometheus' is
// not a bcrypt hash"); the line never holds a password or a hash. Any thread.
MetricsHttpOptions LoadWebConfig(const std::string& file, MetricsHttpOptions base = {});

}  // namespace app
