#pragma once

#include "Endpoint.h"
#include "RelpSession.h"
#include "TlsContext.h"
#include "Transport.h"

#include <memory>

// RELP over TLS, as rsyslog's imrelp with tls="on" serves it: the same acknowledged frames,
// so the same promise as relp:// (nothing lost; the message in flight may arrive twice).
class RelpTlsTransport final : public Transport {
public:
    RelpTlsTransport(Endpoint endpoint, std::unique_ptr<const TlsContext> context,
                     std::chrono::milliseconds limit = waitLimit);

    void send(const std::string& message) override;

private:
    Endpoint endpoint;
    std::unique_ptr<const TlsContext> context; // before the session: it must outlive it
    std::chrono::milliseconds limit;
    std::unique_ptr<RelpSession> session;
};
