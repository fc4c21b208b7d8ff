#pragma once

#include "ByteStream.h"
#include "RelpFrame.h"
#include "Socket.h"

#include <chrono>
#include <memory>
#include <string>

struct SocketAddress;

// One RELP session with a server: opened with the "open" offer exchange, then one
// acknowledged "syslog" command per message. Every wait is bounded by the given limit.
class RelpSession {
public:
    // Connects and opens the session; throws std::runtime_error naming the destination.
    RelpSession(const SocketAddress& address, const std::string& name,
                std::chrono::milliseconds limit);
    // Opens the session on a socket already connected.
    RelpSession(Socket connected, std::chrono::milliseconds limit);
    // Opens the session on a connection already made (TLS, say).
    RelpSession(std::unique_ptr<ByteStream> connection, std::chrono::milliseconds limit);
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

private:
    unsigned long nextTxnr();
    // Sends one command and returns the data of the server's answer to it.
    std::string command(const std::string& name, const std::string& data);
    RelpFrame receive(Socket::Clock::time_point deadline);

    std::unique_ptr<ByteStream> stream;
    ByteStream& socket; // the stream, under the name the session's code has always used
    RelpReader reader;
    std::chrono::milliseconds limit;
    unsigned long txnr = 0;
    bool broken = false;
};
