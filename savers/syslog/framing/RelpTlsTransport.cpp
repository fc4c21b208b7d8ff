/*
 * Keeps one RELP session over TLS and reuses it from message to message, opening it on demand and
 * dropping it once it is unusable or a send throws.
 */
#include "RelpTlsTransport.h"

#include "TlsStream.h"

#include <exception>
#include <utility>

RelpTlsTransport::RelpTlsTransport(Endpoint endpoint, std::unique_ptr<const TlsContext> context,
                                   std::chrono::milliseconds limit)
    : endpoint(std::move(endpoint)), context(std::move(context)), limit(limit)
{
}

void RelpTlsTransport::send(const std::string& message)
{
    if (session && !session->usable()) {
        session.reset();
    }
    if (!session) {
        // The connection and the handshake share one deadline.
        const ByteStream::Clock::time_point deadline = ByteStream::Clock::now() + limit;
        session = std::make_unique<RelpSession>(
            std::make_unique<TlsStream>(endpoint.connect(deadline), *context, deadline, limit),
            limit);
    }
    try {
        session->send(message);
    } catch (const std::exception&) {
        // Dropped before the rethrow, so a later call cannot reuse it; the message itself is not
        // retried here.
        session.reset();
        throw;
    }
}
