#pragma once

#include "kit/net/Endpoint.h"
#include "savers/syslog/connection/ByteStream.h"
#include "savers/syslog/connection/TlsContext.h"

#include <chrono>
#include <memory>

namespace savers::syslog::connection {

// Opens connections to one destination, each a ByteStream for a framing to write on: the
// framing does not know whether TLS lies between it and the socket.
class Connector {
public:
    Connector() = default;
    virtual ~Connector() = default;
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;
    Connector(Connector&&) = delete;
    Connector& operator=(Connector&&) = delete;

    // A new connection, ready for data, made before the deadline; throws std::runtime_error
    // "syslog <destination>: ..." saying what went wrong.
    virtual std::unique_ptr<ByteStream> open(Clock::time_point deadline) = 0;
};

// A plain socket (TCP, or a local stream socket).
class PlainConnector final : public Connector {
public:
    explicit PlainConnector(kit::net::Endpoint endpoint);

    std::unique_ptr<ByteStream> open(Clock::time_point deadline) override;

private:
    kit::net::Endpoint endpoint;
};

// TLS over a plain socket: the connection and the handshake share the deadline; under TLS
// 1.3 the server's verdict on the client is waited for another limit at most.
class TlsConnector final : public Connector {
public:
    TlsConnector(kit::net::Endpoint endpoint, std::unique_ptr<const TlsContext> context,
                 std::chrono::milliseconds limit = waitLimit);

    std::unique_ptr<ByteStream> open(Clock::time_point deadline) override;

private:
    kit::net::Endpoint endpoint;
    std::unique_ptr<const TlsContext> context; // outlives its streams: their owner drops them first
    std::chrono::milliseconds limit;
};

} // namespace savers::syslog::connection
