#pragma once

#include "kit/net/Clock.h"
#include "kit/net/Resolver.h"
#include "kit/net/Socket.h"
#include "kit/net/SocketAddress.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kit::net {

// Every address a destination's host resolves to, and the connection to one of them. A
// connection tries each address in the resolver's order, starting with the one that last
// worked, each with the time left divided by the addresses left, so that one that drops
// packets cannot use up the attempt. Once every address has failed, a host given by name is
// looked up again at the next connection.
class Endpoint {
public:
    // The addresses the host resolved to, looked up again when every one has failed; a host
    // given by number (or none, for a local socket's fixed address) never is. label begins
    // every error of the connection and its socket.
    Endpoint(std::vector<SocketAddress> addresses, std::string label,
             std::optional<Host> host = std::nullopt);

    // A connected socket, or std::runtime_error "<label>: cannot connect: ..." naming what
    // went wrong with each address.
    Socket connect(Clock::time_point deadline);

    [[nodiscard]] bool isLocal() const { return addresses.front().family == AF_UNIX; }

private:
    std::string label;
    std::optional<Host> named; // set when the host is a name that may be looked up again
    std::vector<SocketAddress> addresses;
    std::size_t preferred = 0;
    bool lookUpAgain = false;
    Resolver resolver;
};

} // namespace kit::net
