#pragma once

#include "RelpSession.h"
#include "SocketAddress.h"
#include "TlsContext.h"
#include "Transport.h"

#include <memory>

// RELP over TLS, as rsyslog's imrelp with tls="on" serves it: the same acknowledged frames,
// so the same promise as relp:// (nothing lost; the message in flight may arrive twice).
class RelpTlsTransport final : public Transport {
public:
    RelpTlsTransport(const SocketAddress& address, std::unique_ptr<const TlsContext> context,
                     std::string name, std::chrono::milliseconds limit = waitLimit);

    void send(const std::string& message) override;

private:
    SocketAddress address;
    std::unique_ptr<const TlsContext> context; // before the session: it must outlive it
    std::string name;
    std::chrono::milliseconds limit;
    std::unique_ptr<RelpSession> session;
};
