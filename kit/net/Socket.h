#pragma once

#include "Clock.h"
#include "Fd.h"

#include <cstddef>
#include <string>
#include <utility>

namespace kit::net {

struct SocketAddress;

// A connected, non-blocking socket that closes itself. Every operation that could wait takes
// a deadline, and every error begins with the label the socket was opened under (a saver's
// word and its destination).
class Socket {
public:
    Socket() = default;

    // Connects before the deadline; a closed socket when it fails, with the error number
    // (0 for a timeout) and what went wrong.
    static Socket attempt(const SocketAddress& address, const std::string& label,
                          Clock::time_point deadline, int& error, std::string& why);

    [[nodiscard]] bool isOpen() const { return fd.get() >= 0; }
    // True for a stream (TCP, or a unix stream socket), false for datagrams.
    [[nodiscard]] bool isStream() const;
    void close();

    // Sends all of data, or throws. A peer that has gone costs an error, never a SIGPIPE.
    void sendAll(const std::string& data, Clock::time_point deadline) const;

    // Reads what has arrived, waiting until the deadline for the first byte; returns 0 once
    // the peer has closed its end. Throws when nothing arrives in time.
    std::size_t receive(char* buffer, std::size_t size, Clock::time_point deadline) const;

    // True when a read would not wait: data, the end of the stream or an error is there.
    [[nodiscard]] bool readable() const;

    // For a protocol layered on the connection (TLS); the socket still owns it.
    [[nodiscard]] int descriptor() const { return fd.get(); }

    // Raises std::runtime_error "<label>: <what>".
    [[noreturn]] void fail(const std::string& what) const;

private:
    Socket(int fd, std::string label) : fd(fd), label(std::move(label)) {}

    kit::Fd fd;
    std::string label;
};

} // namespace kit::net
