/*
 * Turns a destination into the one address a socket call needs, together with its length, family
 * and socket type. A Unix path is copied straight into the address; a host and port go through
 * getaddrinfo, and of its results only the first is kept.
 */
#include "SocketAddress.h"

#include "Destination.h"

#include <netdb.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>

SocketAddress SocketAddress::resolve(const Destination& destination)
{
    SocketAddress address;
    if (destination.kind == Destination::Kind::Unix) {
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        std::memcpy(static_cast<void*>(local.sun_path), destination.path.data(),
                    destination.path.size());
        std::memcpy(&address.storage, &local, sizeof local);
        // The length covers the path and one terminating zero byte: for "/dev/log" that is the
        // offset of sun_path plus 9.
        address.length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + destination.path.size() + 1);
        address.family = AF_UNIX;
        address.type = SOCK_DGRAM;
        return address;
    }

    addrinfo hints{};
    hints.ai_family = destination.bracketed ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = destination.kind == Destination::Kind::Udp ? SOCK_DGRAM : SOCK_STREAM;
    // A bracketed host must be an IPv6 literal, so no name lookup is made for it. The port is
    // always given in digits.
    hints.ai_flags = AI_NUMERICSERV | (destination.bracketed ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    const int status = getaddrinfo(destination.host.c_str(),
                                   std::to_string(destination.port).c_str(), &hints, &found);
    if (status != 0 || found == nullptr) {
        throw std::runtime_error("syslog destination " + destination.text + ": cannot resolve \"" +
                                 destination.host + "\": " + gai_strerror(status));
    }
    // Frees the whole result list on return; the address is copied out before that.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.length = found->ai_addrlen;
    address.family = found->ai_family;
    address.type = found->ai_socktype;
    return address;
}

const sockaddr* SocketAddress::get() const
{
    return reinterpret_cast<const sockaddr*>(&storage);
}
