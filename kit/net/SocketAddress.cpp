/*
 * Turns a unix socket's path or a resolver's answer into SocketAddress values that own their
 * bytes, and turns them back into text for error messages. A lookup goes from hintsFor, which
 * shapes the question, through getaddrinfo to fromList, which copies the answer; neither helper
 * keeps state, so a caller can run the lookup between them itself. A failed lookup and an answer
 * with nothing usable both end in cannotResolve's text.
 */
#include "kit/net/SocketAddress.h"
#include <arpa/inet.h>

#include "kit/CString.h"

#include <sys/un.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kit::net {

SocketAddress SocketAddress::local(const std::string& path)
{
    // The kernel takes sun_path as a C string: a NUL would name another socket.
    static_cast<void>(kit::cString(path, "the socket path"));
    // Its callers check the length with their own words; this keeps the copy in bounds.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        throw std::runtime_error("the socket path " + kit::quoted(path) +
                                 " is too long for a socket");
    }
    SocketAddress address;
    // Zeroed, so the byte after the copied path is already its NUL.
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::memcpy(static_cast<void*>(local.sun_path), path.data(), path.size());
    std::memcpy(&address.storage, &local, sizeof local);
    // Counts the family field, the path and its NUL: for /dev/log on Linux 2 + 8 + 1 = 11.
    address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    address.family = AF_UNIX;
    address.type = SOCK_DGRAM;
    return address;
}

std::vector<SocketAddress> SocketAddress::resolveAll(const Host& host, const std::string& label)
{
    const addrinfo hints = hintsFor(host);
    addrinfo* found = nullptr;
    const int status = getaddrinfo(kit::cString(host.name, "the host name"),
                                   std::to_string(host.port).c_str(), &hints, &found);
    // Owned before the check, so that both throws below free the list; unique_ptr skips a null
    // one.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    if (status != 0 || found == nullptr) {
        throw std::runtime_error(label + ": " + cannotResolve(host.name, status));
    }
    std::vector<SocketAddress> addresses = fromList(found);
    if (addresses.empty()) {
        throw std::runtime_error(label + ": " + cannotResolve(host.name, 0));
    }
    return addresses;
}

addrinfo SocketAddress::hintsFor(const Host& host)
{
    addrinfo hints{};
    hints.ai_family = host.ipv6Literal ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = host.type;
    // The port is passed as decimal digits, so no service name is looked up; a bracketed literal
    // asks no name server either.
    hints.ai_flags = AI_NUMERICSERV | (host.ipv6Literal ? AI_NUMERICHOST : 0);
    return hints;
}

std::vector<SocketAddress> SocketAddress::fromList(const addrinfo* list)
{
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        // A longer address would overrun storage in the copy below; skipping it can leave the
        // result empty, which resolveAll turns into an error.
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        address.family = entry->ai_family;
        address.type = entry->ai_socktype;
        addresses.push_back(address);
    }
    return addresses;
}

std::string cannotResolve(const std::string& name, int status)
{
    return cannotResolve(name, status != 0 ? gai_strerror(status) : "no address");
}

std::string cannotResolve(const std::string& name, const std::string& why)
{
    return "cannot resolve " + kit::quoted(name) + ": " + why;
}

const sockaddr* SocketAddress::get() const
{
    return reinterpret_cast<const sockaddr*>(&storage);
}

std::string SocketAddress::text() const
{
    if (family == AF_UNIX) {
        return reinterpret_cast<const sockaddr_un*>(&storage)->sun_path;
    }
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    // Numeric output asks no name server, so wording an error does not wait on a lookup.
    if (getnameinfo(get(), length, host.data(), host.size(), service.data(), service.size(),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    const std::string address = host.data();
    // Brackets keep an IPv6 address's colons apart from the port's.
    return (family == AF_INET6 ? "[" + address + "]" : address) + ":" + service.data();
}

bool isAddress(const std::string& text)
{
    // A zone names an interface; the certificate holds the address alone.
    const std::string bare = text.substr(0, text.find('%'));
    const char* checked = kit::cString(bare, "the name to check");
    std::array<unsigned char, sizeof(in6_addr)> bytes{};
    // The buffer has room for either family; only whether the text parses counts, the bytes are
    // dropped.
    return inet_pton(AF_INET, checked, bytes.data()) == 1 ||
           inet_pton(AF_INET6, checked, bytes.data()) == 1;
}

} // namespace kit::net
