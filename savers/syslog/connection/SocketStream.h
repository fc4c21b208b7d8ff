#pragma once

#include "kit/SystemCalls.h"
#include "kit/net/Socket.h"
#include "savers/syslog/connection/ByteStream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace savers::syslog::connection {

// A plain connected socket as a ByteStream.
class SocketStream final : public ByteStream {
public:
    explicit SocketStream(kit::net::Socket socket) : socket(std::move(socket))
    {
        sendAtOnce(this->socket.descriptor());
    }
    // A connection given up, or one that ends inside a frame, is reset: the server then
    // drops the broken frame rather than taking a half message as whole.
    ~SocketStream() override
    {
        if (broken || resetting || !unsent.empty()) {
            socket.reset();
        }
    }
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;
    SocketStream(SocketStream&&) = delete;
    SocketStream& operator=(SocketStream&&) = delete;

    void sendAll(const std::string& data, Clock::time_point deadline) override
    {
        if (queuedBehindStall(unsent, data, deadline)) {
            return;
        }
        // Sent from where it lies; only what the socket would not take is kept.
        std::size_t done = 0;
        try {
            done = socket.sendSome(data.data(), data.size(), deadline);
        } catch (const std::exception&) {
            broken = true;
            throw;
        }
        sent += done;
        if (done < data.size()) {
            unsent = data.substr(done);
            socket.stalled("cannot send: the server takes nothing (time limit passed)");
        }
    }
    [[nodiscard]] bool stalled() const override { return !unsent.empty(); }
    [[nodiscard]] std::uint64_t written() const override { return sent; }
    [[nodiscard]] std::uint64_t unacknowledged() const override { return socket.unacknowledged(); }
    void resetOnClose() noexcept override { resetting = true; }
    void resume(Clock::time_point deadline) override
    {
        std::size_t done = 0;
        try {
            done = socket.sendSome(unsent.data(), unsent.size(), deadline);
        } catch (const std::exception&) {
            broken = true;
            throw;
        }
        unsent.erase(0, done);
        sent += done;
        if (!unsent.empty()) {
            socket.stalled("cannot send: the server takes nothing (time limit passed)");
        }
    }
    std::size_t receive(char* buffer, std::size_t size, Clock::time_point deadline) override
    {
        const std::size_t count = socket.receive(buffer, size, deadline);
        quickAck();
        return count;
    }
    bool readable() override { return socket.readable(); }
    [[noreturn]] void fail(const std::string& what) const override { socket.fail(what); }

private:
    // An answer left unacknowledged for the kernel's delayed-ACK time (40 ms) makes a server
    // using Nagle's algorithm hold its next one: RELP's answers to a message's parts came one
    // per 40 ms. The kernel drops the setting by itself, so it is renewed after each read, which
    // sends the acknowledgement of what was read at once (on a socket that is not TCP it does
    // nothing).
    void quickAck() const
    {
        const int yes = 1;
        kit::sys().setsockopt(socket.descriptor(), IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
    }

    kit::net::Socket socket;
    std::string unsent; // of a stalled sendAll
    std::uint64_t sent = 0;
    bool broken = false;
    bool resetting = false;
};

} // namespace savers::syslog::connection
