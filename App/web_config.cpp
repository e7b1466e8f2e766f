// The web configuration file read with yaml-cpp into the metrics server's TLS settings and its
// users. Every fault becomes one std::invalid_argument line; yaml-cpp's own messages carry the
// line and column of the fault, never a value.
#include "App/web_config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "App/basic_auth.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

// std::invalid_argument is not a YAML::Exception, so a refusal thrown inside the try blocks of
// LoadWebConfig passes their handlers unchanged.
[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument(why); }

// Both lists end in a refusal for the key; notHere only gives a clearer message for keys of the
// shared format. `where` is the prefix with its dot, empty at the top level:
// "tls_server_config.cipher_suites is not supported ...". A key that is not a scalar makes as()
// throw, which LoadWebConfig turns into a refusal.
void refuseUnknownKeys(const YAML::Node& map, const std::string& where, std::initializer_list<const char*> known,
                       std::initializer_list<const char*> notHere) {
    for (const auto& entry : map) {
        const std::string key = entry.first.as<std::string>();
        if (std::find_if(known.begin(), known.end(), [&](const char* k) { return key == k; }) != known.end()) continue;
        if (std::find_if(notHere.begin(), notHere.end(), [&](const char* k) { return key == k; }) != notHere.end())
            refuse(where + key + " is not supported by gateway-console");
        refuse(where + "unknown key '" + key + "'");
    }
}

// Numbers and booleans are scalars too and come back as written; a key with nothing after it is
// null and is refused. Callers test first that an optional key is there.
std::string scalar(const YAML::Node& node, const std::string& name) {
    if (!node.IsScalar()) refuse(name + " must be a string");
    return node.as<std::string>();
}

// The match is exact and case-sensitive: "tls12" is refused.
TlsVersion tlsVersion(const std::string& text, const std::string& name) {
    static const std::map<std::string, TlsVersion> kVersions{
        {"TLS10", TlsVersion::Tls10}, {"TLS11", TlsVersion::Tls11}, {"TLS12", TlsVersion::Tls12}, {"TLS13", TlsVersion::Tls13}};
    const auto found = kVersions.find(text);
    if (found == kVersions.end()) refuse(name + " is TLS10, TLS11, TLS12 or TLS13, not '" + text + "'");
    return found->second;
}

ClientAuth clientAuth(const std::string& text) {
    static const std::map<std::string, ClientAuth> kModes{{"NoClientCert", ClientAuth::None},
                                                          {"RequestClientCert", ClientAuth::Request},
                                                          {"RequireAnyClientCert", ClientAuth::RequireAny},
                                                          {"VerifyClientCertIfGiven", ClientAuth::VerifyIfGiven},
                                                          {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerify}};
    const auto found = kModes.find(text);
    if (found == kModes.end())
        refuse("tls_server_config.client_auth_type is NoClientCert, RequestClientCert, RequireAnyClientCert, "
               "VerifyClientCertIfGiven or RequireAndVerifyClientCert, not '" + text + "'");
    return found->second;
}

// None, meaning plain HTTP, for a section that is absent, null or an empty mapping. Once it holds
// a single key, both cert_file and key_file are required.
std::optional<TlsSettings> tlsSettings(const YAML::Node& node, const fs::path& folder) {
    if (!node || node.IsNull()) return std::nullopt;
    if (!node.IsMap()) refuse("tls_server_config must be a mapping");
    refuseUnknownKeys(node, "tls_server_config.",
                      {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version", "max_version"},
                      {"cert", "key", "client_ca", "cipher_suites", "curve_preferences", "prefer_server_cipher_suites",
                       "client_allowed_sans"});
    if (node.size() == 0) return std::nullopt;
    const auto path = [&](const char* key) -> std::string {
        if (!node[key]) return {};
        const fs::path p = scalar(node[key], std::string("tls_server_config.") + key);
        // With the configuration in /etc/x, "probe.crt" becomes "/etc/x/probe.crt". An empty value
        // stays empty rather than turning into the folder itself, so that the checks for a missing
        // cert_file and key_file still catch it.
        return p.empty() || p.is_absolute() ? p.string() : (folder / p).string();
    };
    TlsSettings tls;
    tls.certFile = path("cert_file");
    tls.keyFile = path("key_file");
    if (tls.certFile.empty()) refuse("tls_server_config has no cert_file");
    if (tls.keyFile.empty()) refuse("tls_server_config has no key_file");
    tls.clientCaFile = path("client_ca_file");
    // A mode that is written out wins, even NoClientCert beside a client_ca_file.
    if (node["client_auth_type"]) {
        tls.clientAuth = clientAuth(scalar(node["client_auth_type"], "tls_server_config.client_auth_type"));
    } else if (!tls.clientCaFile.empty()) {
        // Authorities given without a mode: verify with them rather than take them for nothing.
        tls.clientAuth = ClientAuth::RequireAndVerify;
    }
    if (node["min_version"])
        tls.minVersion = tlsVersion(scalar(node["min_version"], "min_version"), "tls_server_config.min_version");
    if (node["max_version"])
        tls.maxVersion = tlsVersion(scalar(node["max_version"], "max_version"), "tls_server_config.max_version");
    // Relies on TlsVersion listing its versions in ascending order. The defaults take part:
    // max_version TLS11 alone is refused, because min_version is still TLS12.
    if (tls.minVersion > tls.maxVersion) refuse("tls_server_config.min_version is above max_version");
    // Opens the files now, so that a bad certificate or key is reported while the configuration is
    // loaded.
    CheckTlsSettings(tls);
    return tls;
}

// Null, meaning no authentication, for a section that is absent, null or an empty mapping.
std::shared_ptr<const BasicAuth> basicAuth(const YAML::Node& node) {
    if (!node || node.IsNull()) return nullptr;
    if (!node.IsMap()) refuse("basic_auth_users must be a mapping of user names to bcrypt hashes");
    if (node.size() == 0) return nullptr;
    std::map<std::string, std::string> users;
    for (const auto& entry : node) {
        const std::string user = scalar(entry.first, "a user name of basic_auth_users");
        if (user.empty()) refuse("basic_auth_users has an empty user name");
        // Basic credentials are USER:PASSWORD: such a user could never be told apart.
        if (user.find(':') != std::string::npos) refuse("basic_auth_users: the user name '" + user + "' has a ':'");
        // The message names the user only; what was given as the hash must stay out of it.
        if (!entry.second.IsScalar()) refuse("basic_auth_users: the hash of user '" + user + "' must be a string");
        // emplace keeps the entry already there when a user name comes twice.
        users.emplace(user, entry.second.as<std::string>());
    }
    return std::make_shared<const BasicAuth>(std::move(users));
}

}  // namespace

// Reads the whole file, parses it, then converts the two sections. With a mapping at the root both
// tls and basicAuth of base are overwritten, a missing section clearing its own; with an empty
// file base is returned as it came. The other options are never touched.
MetricsHttpOptions LoadWebConfig(const std::string& file, MetricsHttpOptions base) {
    // Read here rather than by yaml-cpp: a folder or an unreadable file must not pass for an
    // empty file, which would serve without TLS and without users.
    std::error_code ec;
    // On Linux fopen opens a folder for reading and only the read fails, so it is told apart here.
    // With ec nothing is thrown: a path that does not exist gives false, and fopen then supplies
    // the reason.
    if (fs::is_directory(file, ec)) refuse("is a folder, not a file");
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) refuse(std::string("cannot read the file: ") + std::strerror(errno));
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must
    // be asked before fclose.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) refuse("cannot read the file");
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        refuse(e.what());
    }
    // The parse has succeeded by now, but converting a node to a string can still throw a
    // YAML::Exception.
    try {
        // A file that is empty or holds only comments parses to a null root and is accepted; a
        // list or a bare word is not.
        if (!root.IsNull() && !root.IsMap()) refuse("the file must be a YAML mapping (tls_server_config, basic_auth_users)");
        if (root.IsMap()) {
            // Runs before the sections are read, so that a misspelt "basic_auth_user" is refused
            // instead of leaving the server without users.
            refuseUnknownKeys(root, "", {"tls_server_config", "basic_auth_users"}, {"http_server_config", "rate_limit"});
            // Made absolute first because "web.yml" alone has an empty parent path. Started in
            // /srv, "conf/web.yml" gives "/srv/conf", and the resulting paths no longer depend on
            // the working directory.
            const fs::path folder = fs::absolute(fs::path(file)).parent_path();
            base.tls = tlsSettings(root["tls_server_config"], folder);
            base.basicAuth = basicAuth(root["basic_auth_users"]);
        }
    } catch (const YAML::Exception& e) {
        refuse(e.what());
    }
    return base;
}

}  // namespace app
