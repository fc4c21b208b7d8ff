/*
 * Sends messages through one RELP session, opened on demand and reused until it closes or a send
 * fails.
 */
#include "RelpTransport.h"

#include <exception>
#include <utility>

RelpTransport::RelpTransport(Endpoint endpoint, std::chrono::milliseconds limit)
    : endpoint(std::move(endpoint)), limit(limit)
{
}

RelpTransport::RelpTransport(const SocketAddress& address, std::string name,
                             std::chrono::milliseconds limit)
    : RelpTransport(Endpoint(address, std::move(name)), limit)
{
}

void RelpTransport::send(const std::string& message)
{
    if (session && !session->usable()) {
        session.reset();
    }
    if (!session) {
        // The limit bounds each wait, not the whole send: connecting has its own, so a first
        // message can take longer.
        session =
            std::make_unique<RelpSession>(endpoint.connect(Socket::Clock::now() + limit), limit);
    }
    try {
        session->send(message);
    } catch (const std::exception&) {
        session.reset();
        throw;
    }
}
