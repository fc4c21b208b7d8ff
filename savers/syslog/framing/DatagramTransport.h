#pragma once

#include "kit/net/Endpoint.h"
#include "kit/net/Socket.h"
#include "savers/syslog/framing/Transport.h"

#include <chrono>
#include <string>

namespace savers::syslog::framing {

// One datagram per message, over UDP or a local (unix) datagram socket. A local stream
// socket (syslog-ng's unix-stream) takes each message followed by a line feed, as logger(1)
// sends it there.
//
// UDP: sending succeeds whether or not a server listens; a refusal comes back later, if at
// all, and fails the next send. A local socket refuses at once when no daemon is bound.
class DatagramTransport final : public Transport {
public:
    explicit DatagramTransport(kit::net::Endpoint endpoint,
                               std::chrono::milliseconds limit = waitLimit);

    void send(const std::string& message) override;

private:
    void connect();
    void sendOnce(const std::string& message);

    kit::net::Endpoint endpoint;
    std::chrono::milliseconds limit;
    kit::net::Socket socket;
    bool stream = false;
};

} // namespace savers::syslog::framing
