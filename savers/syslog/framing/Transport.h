#pragma once

#include "savers/syslog/connection/ByteStream.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace savers::syslog::framing {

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
    // The parts of one message from parts[sent] on, in order, sent moved past each part
    // taken; throws as send() does, with sent where the failure left it. A framing that can
    // writes them in as few writes as the connection takes.
    virtual void sendParts(const std::vector<std::string>& parts, std::size_t& sent);

    // How far the peer's TCP has taken what went on the current connection, for a framing
    // whose server answers nothing: the connection (counted from 1, 0 while there is none),
    // the end of the last message sent on it, and the bytes acknowledged.
    struct Delivery {
        std::uint64_t connection = 0;
        std::uint64_t sent = 0;
        std::uint64_t acknowledged = 0;
    };
    // Nothing where the server answers each message (RELP) or nothing is heard (UDP). A
    // connection the server has closed is dropped here.
    [[nodiscard]] virtual std::optional<Delivery> delivery() { return std::nullopt; }
    // The spool's way, for a framing over a connection: the messages written back to back on
    // the current connection (opened when there is none), without waiting for any answer.
    // Returns the number of each message's answer where the server answers (RELP's
    // transaction), nothing otherwise: delivery() then tells how far the peer's TCP has taken
    // them. A write that stalls leaves the rest queued on the connection (runPending()), which
    // finishRun() sends or throws kit::net::Stalled; any other failure loses the connection.
    virtual std::vector<std::uint64_t> sendRun(const std::vector<std::string>& messages);
    virtual void finishRun(connection::Clock::time_point deadline);
    // True while a stalled run has bytes left to write.
    [[nodiscard]] virtual bool runPending() const { return false; }
    // The current connection, counted from 1; 0 while there is none. One the server has
    // closed is dropped here; one where it sent what nobody asked for is dropped too, and
    // that protocol error thrown.
    [[nodiscard]] virtual std::uint64_t connection() { return 0; }
    struct Answer {
        std::uint64_t number = 0;
        bool taken = false;
        std::string reason; // of a refusal
    };
    // The server's answers to what sendRun sent, in order, waiting until the deadline for the
    // first; empty once it passed.
    virtual std::vector<Answer> answers(connection::Clock::time_point deadline);

    // Makes the current connection end with a reset, for a quit that leaves messages
    // unacknowledged: they go again from the next run, and only from there.
    virtual void resetOnClose() noexcept {}
    // For a framing whose server answers nothing: asks the connection to make the server's
    // TCP acknowledge what it holds unacknowledged (ByteStream::nudge).
    virtual void nudge() {}
};

// The server answered and would not take this message (RELP's 500): unlike a broken
// connection, sending the same message again is unlikely to help.
class RefusedMessage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace savers::syslog::framing
