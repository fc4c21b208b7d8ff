#pragma once

#include "Endpoint.h"
#include "Socket.h"
#include "SocketAddress.h"
#include "Transport.h"

// One datagram per message, over UDP or a local (unix) datagram socket. A local stream
// socket (syslog-ng's unix-stream) takes each message followed by a line feed, as logger(1)
// sends it there.
//
// UDP: sending succeeds whether or not a server listens; a refusal comes back later, if at
// all, and fails the next send. A local socket refuses at once when no daemon is bound.
class DatagramTransport final : public Transport {
public:
    explicit DatagramTransport(Endpoint endpoint, std::chrono::milliseconds limit = waitLimit);
    DatagramTransport(const SocketAddress& address, std::string name,
                      std::chrono::milliseconds limit = waitLimit);

    void send(const std::string& message) override;

private:
    void connect();
    void sendOnce(const std::string& message);

    Endpoint endpoint;
    std::chrono::milliseconds limit;
    Socket socket;
    bool stream = false;
};
