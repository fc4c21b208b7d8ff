#pragma once

#include "kit/Fd.h"
#include "kit/net/Clock.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kit::net {

struct SocketAddress;

// A send that ran out of time on a connection whose peer still lives (it acknowledges, or
// holds a zero window: a busy or stopped server). The connection is kept: given up, what its
// buffers hold would still reach the server, after what a new connection carries.
class Stalled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long the kernel waits for the peer to acknowledge data before it gives the connection
// up as dead. A peer that acknowledges its zero window's probes lives on.
constexpr std::chrono::milliseconds deadPeerLimit{10000};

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
    // An unconnected socket of the address's family and type, non-blocking, for a caller that
    // sets options first or reads the connection's error itself. Throws "<label>: <why>".
    static Socket open(const SocketAddress& address, std::string label);
    // Connects at once: 0, or the error number (EINPROGRESS for a stream under way, EAGAIN for
    // a local listener whose backlog is full).
    [[nodiscard]] int connectTo(const SocketAddress& address) const;
    // Connects a local stream socket, waiting until the deadline for room in the listener's
    // backlog (the kernel has no non-blocking connect that waits for it there): 0, or the error
    // number, EAGAIN once the deadline passed. The socket is non-blocking again afterwards.
    [[nodiscard]] int connectWaiting(const SocketAddress& address,
                                     Clock::time_point deadline) const;
    // setsockopt(2) with an int; false when the system refused it.
    bool setOption(int level, int name, int value) const;

    [[nodiscard]] bool isOpen() const { return fd.get() >= 0; }
    // True for a stream (TCP, or a unix stream socket), false for datagrams.
    [[nodiscard]] bool isStream() const;
    void close();
    // Closes with a reset (SO_LINGER {1,0}) rather than an orderly end, for a connection given
    // up: nothing of it still waiting in this side's buffers goes out late.
    void reset() noexcept;
    // Makes a TCP connection end with an error once data stays unacknowledged for limit;
    // nothing for a local socket. A peer that lives with a full receive buffer (a zero window,
    // its probes answered) is not given up: see mindPeerWindow.
    void giveUpAfter(std::chrono::milliseconds limit);
    // Linux counts the time a peer's window stays closed against that limit, answered probes
    // or not: while the window is closed the limit is lifted, and set again once it opens. A
    // wait for the peer calls this at least once a second (sendSome and unacknowledged do).
    void mindPeerWindow() const;

    // Sends all of data, or throws: Stalled when the deadline passes with the peer alive.
    // A peer that has gone costs an error, never a SIGPIPE.
    void sendAll(const std::string& data, Clock::time_point deadline) const;
    // Sends what the kernel takes of size bytes at data before the deadline and returns how
    // many that were; throws only for a lost connection.
    std::size_t sendSome(const char* data, std::size_t size, Clock::time_point deadline) const;
    // As sendSome, for a caller with its own words for a failure: when fewer than size bytes
    // went, error says why (0: the deadline passed).
    std::size_t sendSome(const char* data, std::size_t size, Clock::time_point deadline,
                         int& error) const;
    // The most pieces one datagram is gathered from.
    static constexpr std::size_t maxPieces = 8;
    // Sends one datagram gathered from the pieces (at most maxPieces), whole or not at all,
    // with the descriptor passed along (SCM_RIGHTS) unless it is -1. False when it did not go,
    // error saying why (0: the deadline passed).
    bool sendDatagram(const std::string_view* pieces, std::size_t count, int passed,
                      Clock::time_point deadline, int& error) const;
    // The bytes sent that the peer has not acknowledged yet (SIOCOUTQ); 0 for a local socket.
    [[nodiscard]] std::size_t unacknowledged() const;

    // Reads what has arrived, waiting until the deadline for the first byte; returns 0 once
    // the peer has closed its end. Throws when nothing arrives in time.
    std::size_t receive(char* buffer, std::size_t size, Clock::time_point deadline) const;
    // As receive, for a caller with its own words for a failure: -1 when nothing came, error
    // saying why (0: the deadline passed).
    ssize_t receive(char* buffer, std::size_t size, Clock::time_point deadline, int& error) const;

    // True when a read would not wait: data, the end of the stream or an error is there.
    [[nodiscard]] bool readable() const;

    // For a protocol layered on the connection (TLS); the socket still owns it.
    [[nodiscard]] int descriptor() const { return fd.get(); }

    // Raises std::runtime_error "<label>: <what>".
    [[noreturn]] void fail(const std::string& what) const;
    // Raises Stalled "<label>: <what>".
    [[noreturn]] void stalled(const std::string& what) const;

private:
    Socket(int fd, std::string label) : fd(fd), label(std::move(label)) {}
    // After a call that failed: true to make it again (interrupted, or the socket is ready
    // for the events before the deadline); false with error set, 0 once the deadline passed.
    [[nodiscard]] bool mayRetry(Clock::time_point deadline, short events, int& error) const;

    kit::Fd fd;
    std::string label;
    std::chrono::milliseconds deadLimit{0}; // 0: none set
    mutable bool limitLifted = false;       // for a closed window
};

} // namespace kit::net
