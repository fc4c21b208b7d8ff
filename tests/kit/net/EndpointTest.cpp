// The endpoint's connection over several addresses: each gets its share of the time, the one
// that last worked goes first, and an error names what went wrong with each.
#include "Endpoint.h"
#include "Clock.h"
#include "LoopbackListener.h"
#include "SocketAddress.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using kit::net::Endpoint;
using kit::net::SocketAddress;

SocketAddress loopback(const std::string& host, int port)
{
    kit::net::Host target;
    target.name = host;
    target.port = static_cast<std::uint16_t>(port);
    target.ipv6Literal = host.find(':') != std::string::npos;
    return SocketAddress::resolveAll(target, "loopback").front();
}

// An address that answers nothing, as a host that drops packets does: a listener whose
// backlog of one the test fills, so that the kernel drops every further SYN.
class DroppingAddress {
public:
    DroppingAddress() : filler(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const SocketAddress address = loopback("::1", listener.port);
        if (::connect(filler, address.get(), address.length) != 0) {
            close(filler);
            throw std::runtime_error("cannot fill the backlog of [::1]:" +
                                     std::to_string(listener.port));
        }
    }
    ~DroppingAddress() { close(filler); }
    DroppingAddress(const DroppingAddress&) = delete;
    DroppingAddress& operator=(const DroppingAddress&) = delete;
    DroppingAddress(DroppingAddress&&) = delete;
    DroppingAddress& operator=(DroppingAddress&&) = delete;

    int port() const { return listener.port; }

private:
    Listener listener{AF_INET6, 0};
    int filler;
};

TEST(Endpoint, GivesEachAddressItsShareOfTheTimeAndStartsWithTheOneThatLastWorked)
{
    using kit::net::Clock;
    using std::chrono::milliseconds;
    const DroppingAddress silent;
    auto open = std::make_unique<Listener>(AF_INET);
    const int openPort = open->port;
    Endpoint endpoint({loopback("::1", silent.port()), loopback("127.0.0.1", openPort)},
                      "syslog tcp://name:1");

    // The silent first address gets half the time, the second the rest.
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(endpoint.connect(start + milliseconds(1000)).isOpen());
    EXPECT_GE(Clock::now() - start, milliseconds(490));

    // The next connection starts with the address that worked.
    start = Clock::now();
    EXPECT_TRUE(endpoint.connect(start + milliseconds(1000)).isOpen());
    EXPECT_LT(Clock::now() - start, milliseconds(490));

    // Refused at once there, the silent one gets all that is left; both are named.
    open.reset();
    start = Clock::now();
    try {
        endpoint.connect(start + milliseconds(1000));
        ADD_FAILURE() << "connected";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "syslog tcp://name:1: cannot connect: 127.0.0.1:" + std::to_string(openPort) +
                      ": Connection refused; [::1]:" + std::to_string(silent.port()) +
                      ": no answer within the time limit");
    }
    EXPECT_GE(Clock::now() - start, milliseconds(990));
    EXPECT_LT(Clock::now() - start, milliseconds(3000));
}

} // namespace
