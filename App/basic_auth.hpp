#pragma once
// HTTP basic authentication against bcrypt hashes, as the web configuration's basic_auth_users
// gives them. A password is checked with libxcrypt's crypt_rn (the $2a$, $2b$ and $2y$ forms)
// and the result compared in constant time. Credentials found right are remembered (a SHA-256 of
// the user and password, never the password) so that a scraper sending the same ones every few
// seconds costs one bcrypt computation, not one a scrape; a wrong password costs one each time.
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace app {

class BasicAuth {
public:
    // users: user name to bcrypt hash. Throws std::invalid_argument naming the user (never the
    // hash) when a hash is not a bcrypt hash crypt_rn takes, or when there are no users.
    explicit BasicAuth(std::map<std::string, std::string> users);

    // authorization: the value of the request's Authorization header, empty when it had none.
    // True when it is "Basic " and the base64 of USER:PASSWORD of a user with that password.
    // Any thread.
    bool Check(std::string_view authorization) const;
    // True when Check found these credentials right before (and still remembers them): no bcrypt
    // computation, a SHA-256 and a look-up. False says nothing. Any thread.
    bool Remembered(std::string_view authorization) const;

    std::size_t Users() const { return users_.size(); }

private:
    struct Credentials {
        std::string user, password;
    };
    static std::optional<Credentials> credentialsOf(std::string_view authorization);
    bool verify(const std::string& password, const std::string& hash) const;

    const std::map<std::string, std::string> users_;
    mutable std::mutex mutex_;
    mutable std::set<std::array<unsigned char, 32>> known_;  // under mutex_; digests of right credentials
};

// The bcrypt hash of password with a fresh salt at cost (4-31): crypt_rn with a setting from
// crypt_gensalt_rn. Throws std::runtime_error when the library cannot make one. For tests and
// tools; any thread.
std::string BcryptHash(const std::string& password, int cost = 10);

}  // namespace app
