#pragma once

#include "Destination.h"
#include "Resolver.h"
#include "Socket.h"
#include "SocketAddress.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Every address a destination's name resolves to, and the connection to one of them. A
// connection tries each address in the resolver's order, starting with the one that last
// worked, each with the time left divided by the addresses left, so that one that drops
// packets cannot use up the attempt. Once every address has failed, the name is looked up
// again at the next connection.
class Endpoint {
public:
    // Resolves the destination now, for the factory; throws std::runtime_error naming it
    // when the host does not resolve.
    explicit Endpoint(const Destination& destination);
    // Fixed addresses, never looked up again.
    Endpoint(std::vector<SocketAddress> addresses, std::string name);
    Endpoint(const SocketAddress& address, std::string name);

    // A connected socket, or std::runtime_error "syslog <name>: cannot connect: ..." naming
    // what went wrong with each address.
    Socket connect(Socket::Clock::time_point deadline);

    [[nodiscard]] const std::string& name() const { return label; }
    [[nodiscard]] bool isLocal() const { return addresses.front().family == AF_UNIX; }

private:
    std::string label;
    std::optional<Destination> named; // set when the host is a name that may be looked up again
    std::vector<SocketAddress> addresses;
    std::size_t preferred = 0;
    bool lookUpAgain = false;
    Resolver resolver;
};
