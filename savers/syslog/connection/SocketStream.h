#pragma once

#include "kit/net/Socket.h"
#include "savers/syslog/connection/ByteStream.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace syslogsaver::connection {

// A plain connected socket as a ByteStream.
class SocketStream final : public ByteStream {
public:
    explicit SocketStream(kit::net::Socket socket) : socket(std::move(socket)) {}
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
        unsent += data;
        resume(deadline);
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
        return socket.receive(buffer, size, deadline);
    }
    bool readable() override { return socket.readable(); }
    [[noreturn]] void fail(const std::string& what) const override { socket.fail(what); }

private:
    kit::net::Socket socket;
    std::string unsent; // of a stalled sendAll
    std::uint64_t sent = 0;
    bool broken = false;
    bool resetting = false;
};

} // namespace syslogsaver::connection
