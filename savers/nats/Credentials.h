#pragma once

#include <string>

namespace natssaver {

// A NATS credentials file's user JWT and NKey seed, read once at start through the checked
// read of a setting's file. libnats 3.4 reads such a file by path at every connect; here it
// gets the JWT and the nonce's signature from callbacks instead, so the file is opened once
// and the seed stays in this object's memory, never written anywhere.
class Credentials {
public:
    // Throws std::runtime_error naming creds=FILE when it holds no user JWT or no valid seed.
    explicit Credentials(const std::string& path);
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    Credentials(Credentials&&) = delete;
    Credentials& operator=(Credentials&&) = delete;

    [[nodiscard]] const std::string& jwt() const { return userJwt; }
    // The Ed25519 signature of nonce with the seed's key (64 bytes).
    [[nodiscard]] std::string sign(const std::string& nonce) const;

private:
    std::string userJwt;
    std::string privateKey; // the seed's 32 raw bytes
};

} // namespace natssaver
