#pragma once

#include <chrono>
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

// The bound on every single wait: a connection, a send, an acknowledgement.
constexpr std::chrono::milliseconds waitLimit{1000};
