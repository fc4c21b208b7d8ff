#pragma once

#include <sys/socket.h>

#include <string>

struct Destination;

// A resolved address to connect to. Host names are resolved once, in the factory:
// getaddrinfo cannot be given a time limit, and Save must never wait without one.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
    int type = SOCK_STREAM;

    // Throws std::runtime_error naming the destination when the host does not resolve.
    static SocketAddress resolve(const Destination& destination);

    [[nodiscard]] const sockaddr* get() const;
};
