#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

// Carries complete syslog messages to one destination. A failure throws std::runtime_error
// naming the destination; the next call connects again where that is needed.
class Transport {
public:
    Transport() = default;
    virtual ~Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    Transport(Transport&&) = delete;
    Transport& operator=(Transport&&) = delete;

    virtual void send(const std::string& message) = 0;
};

// The server answered and would not take this message (RELP's 500): unlike a broken
// connection, sending the same message again is unlikely to help.
class RefusedMessage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bound on every single wait: a connection, a send, an acknowledgement.
constexpr std::chrono::milliseconds waitLimit{1000};
