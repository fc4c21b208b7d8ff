#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kit::net {

// A host and port to look up, as a destination names them.
struct Host {
    std::string name;
    std::uint16_t port = 0;
    int type = SOCK_STREAM;   // SOCK_DGRAM for a datagram service
    bool ipv6Literal = false; // an IPv6 address given in brackets: no lookup, IPv6 only
};

// One address to connect to, as the resolver gave it or made from a socket's path.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
    int type = SOCK_STREAM;

    // Every address of the host, in the resolver's order. Waits as long as the system
    // resolver takes: for a saver's factory only (Save resolves through Resolver, with a
    // deadline). Throws std::runtime_error "<label>: cannot resolve ..." when the host does
    // not resolve.
    static std::vector<SocketAddress> resolveAll(const Host& host, const std::string& label);
    // A local (unix) socket's path, tried first as a datagram socket, as the system logger's
    // /dev/log is; a stream socket is found out at the first connection.
    static SocketAddress local(const std::string& path);

    // What getaddrinfo is asked for the host.
    static addrinfo hintsFor(const Host& host);
    // The addresses of a getaddrinfo answer, in its order.
    static std::vector<SocketAddress> fromList(const addrinfo* list);

    [[nodiscard]] const sockaddr* get() const;
    // "127.0.0.1:514", "[::1]:514" or the socket's path, for error messages.
    [[nodiscard]] std::string text() const;
};

// "cannot resolve "NAME": WHY", the one text for a host that did not resolve; a status of
// getaddrinfo's gives its reason, 0 says that the answer held no address.
// True for the text of an IPv4 or IPv6 address, a zone ("fe80::1%lo") allowed: a name a TLS
// peer's certificate must hold as an address, not as a DNS name. Throws std::runtime_error
// for a text with a NUL.
bool isAddress(const std::string& text);

std::string cannotResolve(const std::string& name, int status);
std::string cannotResolve(const std::string& name, const std::string& why);

} // namespace kit::net
