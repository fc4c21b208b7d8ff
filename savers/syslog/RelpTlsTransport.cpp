/*
 * Sends messages over one RelpSession kept between calls, opened at the first send and replaced
 * once it is no longer usable. A failed send drops the session and passes the error on without a
 * retry, so the next call begins with a new connection and handshake.
 */
#include "RelpTlsTransport.h"

#include "TlsStream.h"

#include <exception>
#include <utility>

RelpTlsTransport::RelpTlsTransport(const SocketAddress& address,
                                   std::unique_ptr<const TlsContext> context, std::string name,
                                   std::chrono::milliseconds limit)
    : address(address), context(std::move(context)), name(std::move(name)), limit(limit)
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
        // When connecting or the handshake throws, session stays empty.
        session = std::make_unique<RelpSession>(
            std::make_unique<TlsStream>(Socket::connect(address, name, deadline), *context,
                                        deadline, limit),
            limit);
    }
    try {
        session->send(message);
    } catch (const std::exception&) {
        session.reset();
        throw;
    }
}
