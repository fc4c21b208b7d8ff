#pragma once

#include "kit/net/Clock.h"
#include "kit/net/Resolver.h"

#include <string>
#include <vector>

namespace savers::postgresql {

using kit::net::Clock;

// The addresses of host as numeric text ("192.0.2.7", "2001:db8::1"), in the resolver's
// order and each once, looked up by resolver within the deadline: libpq's own lookup blocks
// for as long as the system's resolver takes. Throws std::runtime_error naming host when it
// fails or the deadline passes.
std::vector<std::string> lookUp(kit::net::Resolver& resolver, const std::string& host,
                                Clock::time_point deadline);

// True for an address of the loopback (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104) in numeric
// text.
bool isLoopbackAddress(const std::string& address);

} // namespace savers::postgresql
