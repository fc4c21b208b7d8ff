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
        session = std::make_unique<RelpSession>(
            std::make_unique<TlsStream>(*context, address, name, limit), limit);
    }
    try {
        session->send(message);
    } catch (const std::exception&) {
        session.reset();
        throw;
    }
}
