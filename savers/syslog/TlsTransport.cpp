#include "TlsTransport.h"

#include <exception>
#include <utility>

TlsTransport::TlsTransport(const SocketAddress& address, std::unique_ptr<const TlsContext> context,
                           std::string name, std::chrono::milliseconds limit)
    : address(address), context(std::move(context)), name(std::move(name)), limit(limit)
{
}

void TlsTransport::send(const std::string& message)
{
    // A syslog server sends no data: a close, an alert or data means the connection is
    // done with. Session tickets are read and make no difference.
    if (stream && stream->readable()) {
        stream.reset();
    }
    if (!stream) {
        // The connection and the handshake share one deadline.
        const ByteStream::Clock::time_point deadline = ByteStream::Clock::now() + limit;
        stream = std::make_unique<TlsStream>(Socket::connect(address, name, deadline), *context,
                                             deadline, limit);
    }
    try {
        stream->sendAll(std::to_string(message.size()) + " " + message,
                        ByteStream::Clock::now() + limit);
    } catch (const std::exception&) {
        stream.reset();
        throw;
    }
}
