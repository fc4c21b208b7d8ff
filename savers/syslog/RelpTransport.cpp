/*
 * Keeps one RelpSession across calls and opens a new one when the old is unusable or its last send
 * failed.
 */
#include "RelpTransport.h"

#include <exception>
#include <utility>

RelpTransport::RelpTransport(const SocketAddress& address, std::string name,
                             std::chrono::milliseconds limit)
    : address(address), name(std::move(name)), limit(limit)
{
}

void RelpTransport::send(const std::string& message)
{
    if (session && !session->usable()) {
        session.reset();
    }
    if (!session) {
        session = std::make_unique<RelpSession>(address, name, limit);
    }
    try {
        session->send(message);
    } catch (const std::exception&) {
        // The error goes to the caller; nothing is sent again here.
        session.reset();
        throw;
    }
}
