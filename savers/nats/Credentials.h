#pragma once

#include "savers/nats/NatsDestination.h"

#include <nats/nats.h>

#include <memory>
#include <string>

namespace savers::nats {

// A NATS user's NKey, from its seed (SU..., base32 with a checksum): the private key stays in
// this object's memory, never written anywhere, and signs the server's nonce here (Ed25519,
// OpenSSL), so that libnats never reads the seed's file again.
class UserKey {
public:
    // Throws std::runtime_error naming where (a setting and its file) when seed is not a
    // user's valid seed.
    UserKey(std::string seed, const std::string& where);
    ~UserKey();
    UserKey(const UserKey&) = delete;
    UserKey& operator=(const UserKey&) = delete;
    UserKey(UserKey&&) = delete;
    UserKey& operator=(UserKey&&) = delete;

    // The Ed25519 signature of nonce with the key (64 bytes).
    [[nodiscard]] std::string sign(const std::string& nonce) const;
    // The same, for libnats 3.4 to send: it drops a signature whose first byte is zero (it
    // takes the bytes for a C string), and the server refuses the login without it, for one
    // nonce in 256. Such a signature throws instead, so that the connect fails as one that
    // may be tried again: the server sends a new nonce at every connect.
    [[nodiscard]] std::string signForLibnats(const std::string& nonce) const;
    // The user's public NKey, "U...", as the server's configuration names the user.
    [[nodiscard]] const std::string& publicKey() const { return userPublicKey; }

private:
    std::string privateKey; // the seed's 32 raw bytes
    std::string userPublicKey;
};

// A NATS credentials file's user JWT and NKey seed, read once at start through the checked
// read of a setting's file. libnats 3.4 reads such a file by path at every connect; here it
// gets the JWT and the nonce's signature from callbacks instead.
class Credentials {
public:
    // Throws std::runtime_error naming creds=FILE when it holds no user JWT or no valid seed,
    // or when others may read it.
    explicit Credentials(const std::string& path);

    [[nodiscard]] const std::string& jwt() const { return userJwt; }
    // The Ed25519 signature of nonce with the seed's key (64 bytes).
    [[nodiscard]] std::string sign(const std::string& nonce) const { return key->sign(nonce); }
    [[nodiscard]] std::string signForLibnats(const std::string& nonce) const
    {
        return key->signForLibnats(nonce);
    }

private:
    std::string userJwt;
    std::unique_ptr<UserKey> key;
};

// How the saver logs in, as the argument says: a credentials file, a user and password, a
// token, an NKey, or none. Each secret is read once at start from its file, which must be a
// regular file that no one else may read; libnats gets it from here, never a path.
class Login {
public:
    // Throws std::runtime_error naming the setting and file it cannot use.
    explicit Login(const NatsDestination& destination);
    ~Login();
    Login(const Login&) = delete;
    Login& operator=(const Login&) = delete;
    Login(Login&&) = delete;
    Login& operator=(Login&&) = delete;

    // Sets the login on options, whose callbacks then point here: this object outlives every
    // connection made with them.
    void apply(natsOptions* options);
    // What to add to the server's refusal of the login, " (...)", naming the login tried.
    [[nodiscard]] std::string refusedHint() const;

private:
    std::string tried; // "creds=FILE", "user=NAME with password_file=FILE", ...
    std::string user;
    std::string secret; // the password or the token
    std::unique_ptr<Credentials> credentials;
    std::unique_ptr<UserKey> nkey;
};

} // namespace savers::nats
