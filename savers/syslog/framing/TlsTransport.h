#pragma once

#include "Endpoint.h"
#include "TlsContext.h"
#include "TlsStream.h"
#include "Transport.h"

#include <memory>

// RFC 5425: octet-counted syslog messages ("LENGTH SP MESSAGE") over TLS. As over plain
// TCP, a message taken by the connection just as the server goes is lost unseen.
class TlsTransport final : public Transport {
public:
    TlsTransport(Endpoint endpoint, std::unique_ptr<const TlsContext> context,
                 std::chrono::milliseconds limit = waitLimit);

    void send(const std::string& message) override;

private:
    Endpoint endpoint;
    std::unique_ptr<const TlsContext> context; // before the stream: it must outlive it
    std::chrono::milliseconds limit;
    std::unique_ptr<TlsStream> stream;
};
