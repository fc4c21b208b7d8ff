#pragma once

#include "Endpoint.h"
#include "RelpSession.h"
#include "SocketAddress.h"
#include "Transport.h"

#include <memory>

// RELP: a message counts as sent only once the server has acknowledged it. A session that
// broke is dropped; the next message opens a new one.
class RelpTransport final : public Transport {
public:
    explicit RelpTransport(Endpoint endpoint, std::chrono::milliseconds limit = waitLimit);
    RelpTransport(const SocketAddress& address, std::string name,
                  std::chrono::milliseconds limit = waitLimit);

    void send(const std::string& message) override;

private:
    Endpoint endpoint;
    std::chrono::milliseconds limit;
    std::unique_ptr<RelpSession> session;
};
