#pragma once

#include "kit/net/Clock.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace savers::syslog::connection {

using kit::net::Clock;

// The bound on every single wait: a connection, a handshake, a send, an acknowledgement.
constexpr std::chrono::milliseconds waitLimit{1000};

// Turns Nagle's algorithm off on a TCP connection (elsewhere it does nothing). With it, the
// last part of a write smaller than a segment waits until everything before it is
// acknowledged, and a server whose kernel delays its acknowledgements (one that has sent
// anything, such as TLS session tickets, does) then holds it for its delayed-ACK time:
// 40 ms at the end of every drain of a spool over tls://, with the bytes not yet sent.
// Every write here is a whole frame or run of frames already.
inline void sendAtOnce(int descriptor)
{
    const int yes = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// A connection that carries bytes both ways, plain or encrypted, for a protocol on top of
// it. Every operation that could wait takes a deadline; every error names the destination.
class ByteStream {
public:
    ByteStream() = default;
    virtual ~ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;
    ByteStream(ByteStream&&) = delete;
    ByteStream& operator=(ByteStream&&) = delete;

    // Sends all of data, or throws std::runtime_error: kit::net::Stalled when the deadline
    // passed with the peer alive, keeping what is left of data to send before anything else,
    // so that a frame once begun is finished on its own connection.
    virtual void sendAll(const std::string& data, Clock::time_point deadline) = 0;
    // True while a stalled sendAll left some of its data unsent.
    [[nodiscard]] virtual bool stalled() const = 0;
    // Sends what a stalled sendAll left; throws kit::net::Stalled again while the peer takes
    // nothing.
    virtual void resume(Clock::time_point deadline) = 0;
    // The bytes handed to the kernel on this connection (for TLS, of its records), and of
    // those the ones the peer's TCP has not acknowledged yet (SIOCOUTQ): a frame whose last
    // record ends at or before written() - unacknowledged() is in the server's kernel.
    [[nodiscard]] virtual std::uint64_t written() const = 0;
    [[nodiscard]] virtual std::uint64_t unacknowledged() const = 0;
    // Ends the connection with a reset once it closes: what the peer has not acknowledged
    // goes again elsewhere, so none of it may arrive late from here.
    virtual void resetOnClose() noexcept = 0;
    // Gives a peer that holds its acknowledgement of what it has read a reason to send it now.
    // A server that has sent anything (TLS session tickets) acknowledges on its delayed-ACK
    // timer, 40 ms, a last segment of less than its largest, unless a second small one follows
    // before it reads. Over TLS 1.3 that one is a key update the server's TLS takes in
    // silence; elsewhere there is nothing to send and nothing is done.
    virtual void nudge() {}
    // Reads what has arrived, waiting until the deadline for the first byte; returns 0 once
    // the peer has closed its end. Throws when nothing arrives in time.
    virtual std::size_t receive(char* buffer, std::size_t size, Clock::time_point deadline) = 0;
    // True when receive would not wait: data, the end of the stream or an error is there.
    virtual bool readable() = 0;
    // Raises std::runtime_error "syslog <destination>: <what>".
    [[noreturn]] virtual void fail(const std::string& what) const = 0;

protected:
    // For sendAll: while a stalled send has left some of unsent, data goes after it, and what
    // is left is sent first. True when data was kept so.
    bool queuedBehindStall(std::string& unsent, const std::string& data, Clock::time_point deadline)
    {
        if (unsent.empty()) {
            return false;
        }
        unsent += data;
        resume(deadline);
        return true;
    }
};

} // namespace savers::syslog::connection
