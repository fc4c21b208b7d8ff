#pragma once

#include "kit/net/Endpoint.h"
#include "kit/net/SocketAddress.h"
#include "savers/syslog/destination/Destination.h"

#include <vector>

namespace savers::syslog::connection {

// Every address of the destination, in the resolver's order, waiting as long as the system
// resolver takes: for the factory only. Throws std::runtime_error "syslog destination
// <name>: cannot resolve ..." when the host does not resolve.
std::vector<kit::net::SocketAddress> addressesOf(const destination::Destination& destination);

// The destination resolved now, its errors beginning "syslog <name>", its host looked up
// again once every address has failed.
kit::net::Endpoint endpointOf(const destination::Destination& destination);

} // namespace savers::syslog::connection
