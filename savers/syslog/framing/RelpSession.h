#pragma once

#include "ByteStream.h"
#include "RelpFrame.h"

#include <chrono>
#include <memory>
#include <string>

namespace syslogsaver::framing {

// One RELP session with a server: opened with the "open" offer exchange, then one
// acknowledged "syslog" command per message. Every wait is bounded by the given limit.
class RelpSession {
public:
    // Opens the session on a connection already made, plain or TLS; throws
    // std::runtime_error naming the destination.
    RelpSession(std::unique_ptr<connection::ByteStream> connection,
                std::chrono::milliseconds limit);
    ~RelpSession();
    RelpSession(const RelpSession&) = delete;
    RelpSession& operator=(const RelpSession&) = delete;
    RelpSession(RelpSession&&) = delete;
    RelpSession& operator=(RelpSession&&) = delete;

    // Returns once the server has acknowledged the message with "200"; throws otherwise,
    // after which the session is of no further use.
    void send(const std::string& message);

    // False once the server has closed the session (its "serverclose" or the end of the
    // stream), found out without waiting.
    bool usable();

    // The server answers each message itself.
    static constexpr bool answersNothing = false;
    void resetOnClose() noexcept
    {
        broken = true; // no polite close: the reset is the end
        stream->resetOnClose();
    }

private:
    unsigned long nextTxnr();
    // Sends one command and returns the data of the server's answer to it.
    std::string command(const std::string& name, const std::string& data);
    RelpFrame receive(connection::Clock::time_point deadline);

    std::unique_ptr<connection::ByteStream> stream;
    RelpReader reader;
    std::chrono::milliseconds limit;
    unsigned long txnr = 0;
    bool broken = false;
};

} // namespace syslogsaver::framing
