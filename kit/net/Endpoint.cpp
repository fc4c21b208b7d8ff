#include "kit/net/Endpoint.h"

#include "kit/CString.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <utility>

namespace kit::net {

namespace {

// A host given by number resolves to itself: looking it up again changes nothing.
bool isName(const Host& host)
{
    in_addr number{};
    return !host.ipv6Literal &&
           inet_pton(AF_INET, kit::cString(host.name, "the host name"), &number) != 1;
}

void addTo(std::string& list, const std::string& failure)
{
    list += (list.empty() ? "" : "; ") + failure;
}

} // namespace

Endpoint::Endpoint(std::vector<SocketAddress> addresses, std::string label,
                   std::optional<Host> host)
    : label(std::move(label)), addresses(std::move(addresses))
{
    if (this->addresses.empty()) {
        throw std::invalid_argument("an endpoint needs an address");
    }
    if (host && isName(*host)) {
        named = std::move(host);
    }
}

Socket Endpoint::connect(Clock::time_point deadline)
{
    std::string failures;
    if (lookUpAgain && named) {
        // Half the time at most, so that the old addresses still get a try when the
        // resolver is slow or has no answer.
        const auto now = Clock::now();
        try {
            addresses = resolver.lookup(*named, now + (deadline - now) / 2);
            preferred = 0;
            lookUpAgain = false;
        } catch (const std::exception& error) {
            addTo(failures, error.what());
        }
    }
    for (std::size_t tried = 0; tried < addresses.size(); ++tried) {
        const std::size_t index = (preferred + tried) % addresses.size();
        SocketAddress& address = addresses[index];
        const auto now = Clock::now();
        const auto share = deadline > now
                               ? (deadline - now) / static_cast<int>(addresses.size() - tried)
                               : Clock::duration::zero();
        int error = 0;
        std::string why;
        Socket socket = Socket::attempt(address, label, now + share, error, why);
        if (!socket.isOpen() && error == EPROTOTYPE && address.family == AF_UNIX) {
            // A stream socket where a datagram one was expected, or the other way round
            // after the daemon changed: take it as it is.
            address.type = address.type == SOCK_DGRAM ? SOCK_STREAM : SOCK_DGRAM;
            socket = Socket::attempt(address, label, now + share, error, why);
        }
        if (socket.isOpen()) {
            preferred = index;
            return socket;
        }
        addTo(failures, addresses.size() > 1 ? address.text() + ": " + why : why);
    }
    lookUpAgain = true;
    throw std::runtime_error(label + ": cannot connect: " + failures);
}

} // namespace kit::net
