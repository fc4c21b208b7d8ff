#pragma once

#include "ByteStream.h"
#include "Socket.h"

#include <utility>

namespace syslogsaver::connection {

// A plain connected socket as a ByteStream.
class SocketStream final : public ByteStream {
public:
    explicit SocketStream(kit::net::Socket socket) : socket(std::move(socket)) {}

    void sendAll(const std::string& data, Clock::time_point deadline) override
    {
        socket.sendAll(data, deadline);
    }
    std::size_t receive(char* buffer, std::size_t size, Clock::time_point deadline) override
    {
        return socket.receive(buffer, size, deadline);
    }
    bool readable() override { return socket.readable(); }
    [[noreturn]] void fail(const std::string& what) const override { socket.fail(what); }

private:
    kit::net::Socket socket;
};

} // namespace syslogsaver::connection
