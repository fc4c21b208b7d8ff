#include "savers/syslog/connection/Connector.h"

#include "savers/syslog/connection/SocketStream.h"
#include "savers/syslog/connection/TlsStream.h"

#include <utility>

namespace savers::syslog::connection {

PlainConnector::PlainConnector(kit::net::Endpoint endpoint) : endpoint(std::move(endpoint)) {}

namespace {

// A peer that acknowledges nothing for this long is dead: only then is its connection given
// up for a new one (a stopped server still acknowledges, with a zero window).
kit::net::Socket boundedByDeadPeer(kit::net::Socket socket)
{
    socket.giveUpAfter(kit::net::deadPeerLimit);
    return socket;
}

} // namespace

std::unique_ptr<ByteStream> PlainConnector::open(Clock::time_point deadline)
{
    return std::make_unique<SocketStream>(boundedByDeadPeer(endpoint.connect(deadline)));
}

TlsConnector::TlsConnector(kit::net::Endpoint endpoint, std::unique_ptr<const TlsContext> context,
                           std::chrono::milliseconds limit)
    : endpoint(std::move(endpoint)), context(std::move(context)), limit(limit)
{
}

std::unique_ptr<ByteStream> TlsConnector::open(Clock::time_point deadline)
{
    return std::make_unique<TlsStream>(boundedByDeadPeer(endpoint.connect(deadline)), *context,
                                       deadline, limit);
}

} // namespace savers::syslog::connection
