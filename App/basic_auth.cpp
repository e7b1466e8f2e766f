// Basic authentication for the metrics server: the header's credentials decoded, the password
// hashed again with the user's bcrypt setting and compared in constant time. A user name that is
// not known costs the same bcrypt computation (against the first user's hash) as a known one, so
// the time of an answer does not tell which names exist.
#include "App/basic_auth.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>

namespace app {
namespace {

constexpr std::size_t kMaxKnown = 64;  // remembered right credentials; forgotten all at once past it

// Strict base64 (the standard alphabet, padding required); none for anything else.
std::optional<std::string> decodeBase64(std::string_view in) {
    // An empty input passes this test and decodes to an empty string, in which credentialsOf then
    // finds no colon.
    if (in.size() % 4 != 0) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        // Padding counts only in the last group; an '=' in an earlier group reaches value() and is
        // refused there. "QUI=" has pad 1 and "QQ==" has pad 2.
        const int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=') : 0;
        // One '=' is padding only in the fourth place; a group such as "QQ=Q" also counts to 1 and
        // is refused here.
        if (pad == 1 && in[i + 2] == '=') return std::nullopt;
        unsigned bits = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = in[i + static_cast<std::size_t>(k)];
            int v = 0;
            if (k >= 4 - pad) {
                if (c != '=') return std::nullopt;
            } else if ((v = value(c)) < 0) {
                return std::nullopt;
            }
            // Four 6-bit values fill 24 bits, padding adding zeros. "QUI=" gives 16, 20, 8 and 0,
            // so bits is 0x414200: the bytes 0x41 and 0x42 are kept ("AB") and pad drops the
            // third.
            bits = bits << 6 | static_cast<unsigned>(v);
        }
        out += static_cast<char>(bits >> 16 & 0xff);
        if (pad < 2) out += static_cast<char>(bits >> 8 & 0xff);
        if (pad < 1) out += static_cast<char>(bits & 0xff);
    }
    return out;
}

// The size is tested first, so the fixed positions read after it are all inside the string.
bool looksLikeBcrypt(const std::string& hash) {
    // $2b$NN$ and 53 characters of bcrypt's own base64: 22 of salt, 31 of hash.
    if (hash.size() != 60 || hash.compare(0, 2, "$2") != 0 || std::string_view("aby").find(hash[2]) == std::string_view::npos ||
        hash[3] != '$' || hash[6] != '$')
        return false;
    if (!std::isdigit(static_cast<unsigned char>(hash[4])) || !std::isdigit(static_cast<unsigned char>(hash[5])))
        return false;
    const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) return false;
    return std::all_of(hash.begin() + 7, hash.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/';
    });
}

// The NUL between the parts keeps user "ab" with password "c" apart from user "a" with password
// "bc", which would otherwise share one digest.
std::array<unsigned char, 32> digestOf(std::string_view user, std::string_view password) {
    std::string both(user);
    both += '\0';
    both += password;
    std::array<unsigned char, 32> out{};
    unsigned int length = 0;
    EVP_Digest(both.data(), both.size(), out.data(), &length, EVP_sha256(), nullptr);
    // The joined copy holds the password in the clear. OPENSSL_cleanse is used because a plain
    // memset just before the string dies may be optimised away.
    OPENSSL_cleanse(both.data(), both.size());
    return out;
}

}  // namespace

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
    // Check falls back on users_.begin(), so the map must have an entry; users_ is const, so this
    // one test holds for the object's life.
    if (users_.empty()) throw std::invalid_argument("basic_auth_users has no user");
    for (const auto& [user, hash] : users_) {
        // The shape keeps other schemes out (SHA-512 crypt, DES); crypt_rn is the judge of the rest.
        auto data = std::make_unique<crypt_data>();
        // Hashing an empty password is enough here: only whether the library accepts the setting
        // matters. Each user costs one bcrypt computation at start-up.
        const char* out = looksLikeBcrypt(hash) ? crypt_rn("", hash.c_str(), data.get(), sizeof *data) : nullptr;
        if (!out || out[0] == '*')
            throw std::invalid_argument("basic_auth_users: the hash of user '" + user +
                                        "' is not a bcrypt hash ($2a$, $2b$ or $2y$, cost 04-31, 60 characters)");
    }
}

// A bcrypt hash begins with its own setting and salt, so passing the stored hash as the setting
// yields that same hash again when the password is right.
bool BasicAuth::verify(const std::string& password, const std::string& hash) const {
    // crypt_data is tens of kilobytes, hence the heap; one per call also lets several threads
    // compute at once.
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
    // Failure is NULL or a string starting with '*', never the hash itself.
    const bool same = out && out[0] != '*' && std::char_traits<char>::length(out) == hash.size() &&
                      CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
    // This has to follow the comparison, because out points into data.
    OPENSSL_cleanse(data.get(), sizeof *data);
    return same;
}

std::optional<BasicAuth::Credentials> BasicAuth::credentialsOf(std::string_view authorization) {
    constexpr std::string_view kScheme = "basic ";
    // With at least one character beyond the scheme, the loop's indexes and the substr below stay
    // in range.
    if (authorization.size() <= kScheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return std::nullopt;
    std::string_view encoded = authorization.substr(kScheme.size());
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    auto decoded = decodeBase64(encoded);
    if (!decoded) return std::nullopt;
    // The first colon splits, so a password may contain colons: "ann:a:b" is user "ann" with
    // password "a:b".
    const auto colon = decoded->find(':');
    std::optional<Credentials> out;
    if (colon != std::string::npos) out = Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return out;
}

bool BasicAuth::Remembered(std::string_view authorization) const {
    auto c = credentialsOf(authorization);
    if (!c) return false;
    const auto digest = digestOf(c->user, c->password);
    OPENSSL_cleanse(c->password.data(), c->password.size());
    // The digest is computed before the lock is taken, so the mutex covers just the look-up.
    std::lock_guard lock(mutex_);
    return known_.count(digest) > 0;
}

bool BasicAuth::Check(std::string_view authorization) const {
    auto c = credentialsOf(authorization);
    if (!c) return false;
    const auto digest = digestOf(c->user, c->password);
    {
        // The lock is released before bcrypt runs, so a slow check does not hold up other threads.
        // Two threads may then compute the same new credentials; the second insert into the set
        // changes nothing.
        std::lock_guard lock(mutex_);
        if (known_.count(digest) > 0) return true;
    }
    const auto found = users_.find(c->user);
    const std::string& hash = found != users_.end() ? found->second : users_.begin()->second;
    // verify stands first on purpose: with the operands swapped, && would skip bcrypt for an
    // unknown name. The second operand still refuses an unknown name whose password happens to
    // match the borrowed hash.
    const bool right = verify(c->password, hash) && found != users_.end();
    OPENSSL_cleanse(c->password.data(), c->password.size());
    if (right) {
        std::lock_guard lock(mutex_);
        // Keeps the set bounded. After a clear, the other users' next request costs one bcrypt
        // computation again.
        if (known_.size() >= kMaxKnown) known_.clear();
        known_.insert(digest);
    }
    return right;
}

std::string BcryptHash(const std::string& password, int cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // With a null pointer and 0 bytes, libxcrypt draws the random salt itself.
    if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting))
        throw std::runtime_error("crypt_gensalt_rn cannot make a bcrypt setting");
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
    if (!out || out[0] == '*') throw std::runtime_error("crypt_rn cannot make a bcrypt hash");
    // out points into data; the returned std::string is built from it before data is freed.
    return out;
}

}  // namespace app
