#pragma once

#include "ByteStream.h"

#include <stdexcept>
#include <string>

namespace syslogsaver::framing {

using connection::waitLimit;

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

} // namespace syslogsaver::framing
