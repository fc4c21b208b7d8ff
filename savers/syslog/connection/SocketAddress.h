#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <string>
#include <vector>

struct Destination;

// One address to connect to, as the resolver gave it or made from a unix: path.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
    int type = SOCK_STREAM;

    // Every address of the destination, in the resolver's order. Waits as long as the system
    // resolver takes: for the factory only (Save resolves through Resolver, with a deadline).
    // Throws std::runtime_error naming the destination when the host does not resolve.
    static std::vector<SocketAddress> resolveAll(const Destination& destination);
    // The first of them.
    static SocketAddress resolve(const Destination& destination);

    // What getaddrinfo is asked for the destination's host.
    static addrinfo hintsFor(const Destination& destination);
    // The addresses of a getaddrinfo answer, in its order.
    static std::vector<SocketAddress> fromList(const addrinfo* list);
    // The error of a host that did not resolve, naming the destination.
    static std::string resolveError(const Destination& destination, int status);

    [[nodiscard]] const sockaddr* get() const;
    // "127.0.0.1:514", "[::1]:514" or the socket's path, for error messages.
    [[nodiscard]] std::string text() const;
};
