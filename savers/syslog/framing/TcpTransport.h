#pragma once

#include "Endpoint.h"
#include "Socket.h"
#include "SocketAddress.h"
#include "Transport.h"

// RFC 6587 octet counting over TCP: "LENGTH SP MESSAGE". The kernel takes a message into its
// buffer before the server has it, so a message sent just as the server goes is lost unseen.
class TcpTransport final : public Transport {
public:
    explicit TcpTransport(Endpoint endpoint, std::chrono::milliseconds limit = waitLimit);
    TcpTransport(const SocketAddress& address, std::string name,
                 std::chrono::milliseconds limit = waitLimit);

    void send(const std::string& message) override;

private:
    Endpoint endpoint;
    std::chrono::milliseconds limit;
    Socket socket;
};
