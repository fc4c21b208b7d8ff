#pragma once

#include "Socket.h"
#include "SocketAddress.h"
#include "Transport.h"

// One datagram per message, over UDP or a local (unix) datagram socket.
//
// UDP: sending succeeds whether or not a server listens; a refusal comes back later, if at
// all, and fails the next send. A local socket refuses at once when no daemon is bound.
class DatagramTransport final : public Transport {
public:
    DatagramTransport(const SocketAddress& address, std::string name,
                      std::chrono::milliseconds limit = waitLimit);

    void send(const std::string& message) override;

private:
    SocketAddress address;
    std::string name;
    std::chrono::milliseconds limit;
    Socket socket;
};
