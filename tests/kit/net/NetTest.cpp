// What the network savers share below their protocols: the wait with a deadline and the
// addresses with the texts their errors show.
#include "kit/Fd.h"
#include "kit/net/Clock.h"
#include "kit/net/Socket.h"
#include "kit/net/SocketAddress.h"
#include "tests/support/SystemCallsForTests.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kit::net::Clock;
using std::chrono::milliseconds;

// Checks the deadline arithmetic, the poll wait, the address texts and the socket calls of the
// network layer, mostly on real sockets. The first three tests stand alone. The parameterized one
// connects a Unix stream socket, lets a BusyCase replace a system call so that it refuses, runs
// the case's operation and compares the outcome as text. Timed checks pair a lower bound taken
// from the deadline with a loose upper one, so that a slow machine does not fail them.
TEST(MillisecondsUntil, RoundsUpSoThatPollNeverWakesEarlyAndIsZeroOncePassed)
{
    // A deadline 5 ms gone must give 0 and not -5, since poll takes a negative timeout as a wait
    // without end.
    EXPECT_EQ(kit::net::millisecondsUntil(Clock::now() - milliseconds(5)), 0);
    // A part of a millisecond left is a whole one: poll(0) would return at once, before it.
    EXPECT_GE(kit::net::millisecondsUntil(Clock::now() + std::chrono::microseconds(100)), 1);
    // The clock moves on between making this deadline and measuring it. With 249.3 ms left the
    // result rounds up to 250, with 248.9 ms left to 249.
    const int left = kit::net::millisecondsUntil(Clock::now() + milliseconds(250));
    EXPECT_GE(left, 249);
    EXPECT_LE(left, 250);
}

TEST(WaitFor, ReturnsTheEventsOrNothingOnceTheDeadlineHasPassed)
{
    std::array<int, 2> ends{};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    const auto start = Clock::now();
    // Nothing has been written to the other end yet, so only the deadline can end this wait.
    EXPECT_EQ(kit::net::waitFor(ends[0], POLLIN, start + milliseconds(100)), 0);
    EXPECT_GE(Clock::now() - start, milliseconds(100));
    EXPECT_LT(Clock::now() - start, milliseconds(2000));

    ASSERT_EQ(write(ends[1], "x", 1), 1);
    // The mask leaves other event bits that poll may report out of the comparison.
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
    // ipv6Literal is still true from the first lookup, so this IPv4 text has to be refused. The
    // flag is cleared below before the same host is resolved again.
    host.name = "127.0.0.1";
    host.type = SOCK_DGRAM;
    try {
        kit::net::SocketAddress::resolveAll(host, "the label");
        ADD_FAILURE() << "an IPv4 address resolved as an IPv6 literal";
    } catch (const std::runtime_error& error) {
        // rfind from position 0 asks whether the message starts with this text. What follows is
        // the resolver's own wording, which differs between systems.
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
    // The length of 10 counts the eight characters of /dev/log, the NUL and the x. Without it the
    // string would end at the NUL and be the valid path used above.
    EXPECT_THROW(kit::net::SocketAddress::local(std::string("/dev/log\0x", 10)),
                 std::runtime_error);
    // The slash makes this path one character longer than all of sun_path, so it cannot fit even
    // without a closing NUL.
    EXPECT_THROW(
        kit::net::SocketAddress::local("/" + std::string(sizeof(sockaddr_un::sun_path), 'x')),
        std::runtime_error);

    EXPECT_EQ(kit::net::cannotResolve("no.such", 0), "cannot resolve \"no.such\": no address");
    EXPECT_EQ(kit::net::cannotResolve("a", EAI_NONAME),
              std::string("cannot resolve \"a\": ") + gai_strerror(EAI_NONAME));
}

// A socket that poll calls ready while each call refuses with EAGAIN (another sender took the
// peer's room in between, or the data went to another reader) still ends its wait at the
// deadline, and says so as a wait that ran out.
struct BusyCase {
    // Also the suffix of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    std::string name;
    std::function<std::shared_ptr<void>()> refuse;
    // What the operation on the socket came to, as text.
    std::function<std::string(const kit::net::Socket&, Clock::time_point)> operate;
    // The expected text, whether operate returned it or an exception carried it.
    std::string came;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BusyCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const BusyCase& param, std::ostream* out)
{
    *out << param.name;
}

class SocketBusyForEver : public testing::TestWithParam<BusyCase> {};

TEST_P(SocketBusyForEver, EndsItsWaitAtTheDeadline)
{
    const TempDir dir;
    kit::net::SocketAddress address = kit::net::SocketAddress::local(dir.file("peer"));
    // local() gives a datagram address, and a datagram socket could not connect to the stream
    // listener below.
    address.type = SOCK_STREAM;
    const kit::Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(listener.get(), address.get(), address.length), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    const kit::net::Socket connected = kit::net::Socket::open(address, "the label");
    // The connection completes once it is queued in the backlog, so one thread can connect first
    // and accept afterwards.
    ASSERT_EQ(connected.connectTo(address), 0);
    const kit::Fd peer(accept(listener.get(), nullptr, nullptr));
    ASSERT_EQ(write(peer.get(), "x", 1), 1); // ready to read, too

    // Replaced only now, so that the connection is set up with the real calls, and held until the
    // test ends.
    const auto refusal = GetParam().refuse();
    const auto start = Clock::now();
    std::string came;
    try {
        came = GetParam().operate(connected, start + milliseconds(200));
    } catch (const std::runtime_error& error) {
        // SendAll and Receive end here with their message, while SendSome and SendDatagram return
        // their outcome.
        came = error.what();
    }
    EXPECT_EQ(came, GetParam().came);
    // Giving up at the first EAGAIN would end before 200 ms. The upper bound catches a retry that
    // ignores the deadline.
    EXPECT_GE(Clock::now() - start, milliseconds(200));
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
}

// Nothing fills the connection's send buffer, so poll keeps calling the socket writable while each
// send is refused.
std::shared_ptr<void> sendsBusy()
{
    return kit::testing::replaceHeld(&kit::SystemCalls::send,
                                     [](int, const void*, std::size_t, int) -> ssize_t {
                                         return kit::testing::refused(EAGAIN);
                                     });
}

// The byte the peer wrote is never taken, so poll keeps reporting the socket readable.
std::shared_ptr<void> receivesBusy()
{
    return kit::testing::replaceHeld(
        &kit::SystemCalls::recv,
        [](int, void*, std::size_t, int) -> ssize_t { return kit::testing::refused(EAGAIN); });
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SocketBusyForEver,
    testing::ValuesIn(std::vector<BusyCase>{
        {"SendSome", sendsBusy,
         [](const kit::net::Socket& socket, Clock::time_point deadline) {
             // Starts at -1 so that the expected "error 0" proves sendSome set it: a passed
             // deadline is no system error.
             int error = -1;
             const std::size_t sent = socket.sendSome("data", 4, deadline, error);
             return std::to_string(sent) + " sent, error " + std::to_string(error);
         },
         "0 sent, error 0"},
        {"SendAll", sendsBusy,
         [](const kit::net::Socket& socket, Clock::time_point deadline) {
             socket.sendAll("data", deadline);
             return std::string("sent");
         },
         "the label: cannot send: the server takes nothing (time limit passed)"},
        {"Receive", receivesBusy,
         [](const kit::net::Socket& socket, Clock::time_point deadline) {
             std::array<char, 8> buffer{};
             return std::to_string(socket.receive(buffer.data(), buffer.size(), deadline)) +
                    " received";
         },
         "the label: no answer from the server within the time limit"},
        {"SendDatagram", sendsBusy,
         [](const kit::net::Socket& socket, Clock::time_point deadline) {
             // sendmsg, refused as send is
             const auto refusal = kit::testing::replaceHeld(
                 &kit::SystemCalls::sendmsg,
                 [](int, const msghdr*, int) -> ssize_t { return kit::testing::refused(EAGAIN); });
             const std::array<std::string_view, 1> pieces{"data"};
             int error = -1;
             // The sendmsg replacement above lasts until this lambda returns, so it covers the
             // whole wait.
             const bool sent =
                 socket.sendDatagram(pieces.data(), pieces.size(), -1, deadline, error);
             return std::string(sent ? "sent" : "not sent") + ", error " + std::to_string(error);
         },
         "not sent, error 0"},
    }),
    [](const testing::TestParamInfo<BusyCase>& info) { return info.param.name; });

} // namespace
