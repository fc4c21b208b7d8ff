/*
 * Translates a parsed destination into what the network kit connects to: a local socket address
 * for a unix path, resolved addresses for the other kinds.
 */
#include "savers/syslog/connection/Addresses.h"

#include "savers/syslog/destination/Destination.h"

#include <optional>

namespace savers::syslog::connection {

namespace {

using destination::Destination;

kit::net::Host hostOf(const Destination& destination)
{
    kit::net::Host host;
    host.name = destination.host;
    host.port = destination.port;
    // Only Udp takes datagrams; the other kinds that get here run over a stream.
    host.type = destination.kind == Destination::Kind::Udp ? SOCK_DGRAM : SOCK_STREAM;
    host.ipv6Literal = destination.bracketed;
    return host;
}

} // namespace

std::vector<kit::net::SocketAddress> addressesOf(const Destination& destination)
{
    if (destination.kind == Destination::Kind::Unix) {
        return {kit::net::SocketAddress::local(destination.path)};
    }
    return kit::net::SocketAddress::resolveAll(hostOf(destination),
                                               "syslog destination " + destination.name());
}

kit::net::Endpoint endpointOf(const Destination& destination)
{
    // Stays empty for a unix path, which has no host name to look up again after a failure.
    std::optional<kit::net::Host> host;
    if (destination.kind != Destination::Kind::Unix) {
        host = hostOf(destination);
    }
    return {addressesOf(destination), "syslog " + destination.name(), host};
}

} // namespace savers::syslog::connection
