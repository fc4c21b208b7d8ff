#include "TlsTransport.h"

#include <exception>
#include <utility>

TlsTransport::TlsTransport(Endpoint endpoint, std::unique_ptr<const TlsContext> context,
                           std::chrono::milliseconds limit)
    : endpoint(std::move(endpoint)), context(std::move(context)), limit(limit)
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
        stream = std::make_unique<TlsStream>(endpoint.connect(deadline), *context, deadline, limit);
    }
    try {
        stream->sendAll(std::to_string(message.size()) + " " + message,
                        ByteStream::Clock::now() + limit);
    } catch (const std::exception&) {
        stream.reset();
        throw;
    }
}
