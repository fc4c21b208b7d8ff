// The endpoint's connection over several addresses: each gets its share of the time, the one
// that last worked goes first, and an error names what went wrong with each.
#include "kit/net/Endpoint.h"
#include "kit/ErrorText.h"
#include "kit/net/Clock.h"
#include "kit/net/SocketAddress.h"
#include "tests/kit/net/LoopbackListener.h"
#include "tests/support/SystemCallsForTests.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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

// What one call failed with: its message, or "" when it did not fail.
template <typename Call>
std::string failureOf(Call call)
{
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// The socket's own failures, which a working loopback never gives: each made on cue through
// the kit's system-call table, each with the line the saver reports.
TEST(Endpoint, SaysWhichCallFailedAndWhy)
{
    using kit::SystemCalls;
    using kit::testing::replace;
    const Listener server(AF_INET);
    Endpoint endpoint({loopback("127.0.0.1", server.port)}, "syslog tcp://name:1");
    const auto deadline = [] { return kit::net::Clock::now() + std::chrono::seconds(5); };

    {
        const auto noSocket = replace(&SystemCalls::socket, [](int, int, int) {
            errno = EMFILE;
            return -1;
        });
        EXPECT_EQ(failureOf([&] { endpoint.connect(deadline()); }),
                  "syslog tcp://name:1: cannot connect: cannot open a socket: " +
                      kit::errorText(EMFILE));
    }
    {
        const auto unreachable =
            replace(&SystemCalls::connect, [](int, const sockaddr*, socklen_t) {
                errno = ENETUNREACH;
                return -1;
            });
        EXPECT_EQ(failureOf([&] { endpoint.connect(deadline()); }),
                  "syslog tcp://name:1: cannot connect: " + kit::errorText(ENETUNREACH));
    }

    // Put back, the calls work again.
    const kit::net::Socket socket = endpoint.connect(deadline());
    ASSERT_TRUE(socket.isOpen());
    {
        const auto brokenPipe =
            replace(&SystemCalls::send, [](int, const void*, std::size_t, int) -> ssize_t {
                errno = EPIPE;
                return -1;
            });
        EXPECT_EQ(failureOf([&] { socket.sendAll("<14>1 - - - - - - x", deadline()); }),
                  "syslog tcp://name:1: cannot send: " + kit::errorText(EPIPE));
    }
    {
        const auto reset = replace(&SystemCalls::recv, [](int, void*, std::size_t, int) -> ssize_t {
            errno = ECONNRESET;
            return -1;
        });
        std::vector<char> buffer(16);
        EXPECT_EQ(failureOf([&] { socket.receive(buffer.data(), buffer.size(), deadline()); }),
                  "syslog tcp://name:1: connection lost: " + kit::errorText(ECONNRESET));
    }
    // A poll that fails is no event and no time passed: the wait reports it as an error.
    const auto pollFails = replace(&SystemCalls::poll, [](pollfd*, nfds_t, int) {
        errno = ENOMEM;
        return -1;
    });
    EXPECT_EQ(kit::net::waitFor(socket.descriptor(), POLLIN, deadline()), POLLERR);
}

} // namespace
