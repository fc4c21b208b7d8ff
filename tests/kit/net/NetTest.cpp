// What the network savers share below their protocols: the wait with a deadline and the
// addresses with the texts their errors show.
#include "kit/net/Clock.h"
#include "kit/net/SocketAddress.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>

namespace {

using kit::net::Clock;
using std::chrono::milliseconds;

TEST(MillisecondsUntil, RoundsUpSoThatPollNeverWakesEarlyAndIsZeroOncePassed)
{
    EXPECT_EQ(kit::net::millisecondsUntil(Clock::now() - milliseconds(5)), 0);
    // A part of a millisecond left is a whole one: poll(0) would return at once, before it.
    EXPECT_GE(kit::net::millisecondsUntil(Clock::now() + std::chrono::microseconds(100)), 1);
    const int left = kit::net::millisecondsUntil(Clock::now() + milliseconds(250));
    EXPECT_GE(left, 249);
    EXPECT_LE(left, 250);
}

TEST(WaitFor, ReturnsTheEventsOrNothingOnceTheDeadlineHasPassed)
{
    std::array<int, 2> ends{};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    const auto start = Clock::now();
    EXPECT_EQ(kit::net::waitFor(ends[0], POLLIN, start + milliseconds(100)), 0);
    EXPECT_GE(Clock::now() - start, milliseconds(100));
    EXPECT_LT(Clock::now() - start, milliseconds(2000));

    ASSERT_EQ(write(ends[1], "x", 1), 1);
    EXPECT_EQ(kit::net::waitFor(ends[0], POLLIN, Clock::now() + milliseconds(2000)) & POLLIN,
              POLLIN);
    close(ends[0]);
    close(ends[1]);
}

TEST(SocketAddress, ShowsItsAddressAndNamesTheHostThatDidNotResolve)
{
    kit::net::Host host;
    host.name = "::1";
    host.port = 514;
    host.ipv6Literal = true;
    const kit::net::SocketAddress six = kit::net::SocketAddress::resolveAll(host, "x").front();
    EXPECT_EQ(six.family, AF_INET6);
    EXPECT_EQ(six.text(), "[::1]:514");
    host.name = "127.0.0.1";
    host.type = SOCK_DGRAM;
    try {
        kit::net::SocketAddress::resolveAll(host, "the label");
        ADD_FAILURE() << "an IPv4 address resolved as an IPv6 literal";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("the label: cannot resolve \"127.0.0.1\": ", 0),
                  0U)
            << error.what();
    }
    host.ipv6Literal = false;
    const kit::net::SocketAddress four = kit::net::SocketAddress::resolveAll(host, "x").front();
    EXPECT_EQ(four.type, SOCK_DGRAM);
    EXPECT_EQ(four.text(), "127.0.0.1:514");

    const kit::net::SocketAddress local = kit::net::SocketAddress::local("/dev/log");
    EXPECT_EQ(local.family, AF_UNIX);
    EXPECT_EQ(local.type, SOCK_DGRAM);
    EXPECT_EQ(local.text(), "/dev/log");
    EXPECT_THROW(kit::net::SocketAddress::local(std::string("/dev/log\0x", 10)),
                 std::runtime_error);

    EXPECT_EQ(kit::net::cannotResolve("no.such", 0), "cannot resolve \"no.such\": no address");
    EXPECT_EQ(kit::net::cannotResolve("a", EAI_NONAME),
              std::string("cannot resolve \"a\": ") + gai_strerror(EAI_NONAME));
}

} // namespace
