/*
 * Turns a host into a list of numeric addresses without repeats, and tells from such numeric text
 * whether an address is a loopback one.
 */
#include "savers/postgresql/Addresses.h"

#include "kit/net/SocketAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace savers::postgresql {

std::vector<std::string> lookUp(kit::net::Resolver& resolver, const std::string& host,
                                Clock::time_point deadline)
{
    std::vector<std::string> addresses;
    for (const kit::net::SocketAddress& address : resolver.lookup({host}, deadline)) {
        std::array<char, NI_MAXHOST> text{};
        // NI_NUMERICHOST makes this a formatting step with no reverse lookup, which the deadline
        // would not bound. An address that cannot be formatted is left out.
        if (getnameinfo(address.get(), address.length, text.data(), text.size(), nullptr, 0,
                        NI_NUMERICHOST) == 0 &&
            std::find(addresses.begin(), addresses.end(), text.data()) == addresses.end()) {
            addresses.emplace_back(text.data());
        }
    }
    return addresses;
}

namespace {

// 127.0.0.0/8: its first byte.
const unsigned loopbackByte = 127;
const unsigned firstByteShift = 24;
// Where an IPv4-mapped IPv6 address (::ffff:a.b.c.d) holds a.
const std::size_t mappedFirstByte = 12;

} // namespace

bool isLoopbackAddress(const std::string& address)
{
    in_addr ipv4{};
    if (inet_pton(AF_INET, address.c_str(), &ipv4) == 1) {
        return (ntohl(ipv4.s_addr) >> firstByteShift) == loopbackByte;
    }
    in6_addr ipv6{};
    if (inet_pton(AF_INET6, address.c_str(), &ipv6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&ipv6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&ipv6) && ipv6.s6_addr[mappedFirstByte] == loopbackByte;
    }
    // Text that is no numeric address, such as "localhost", ends here; it is not looked up.
    return false;
}

} // namespace savers::postgresql
