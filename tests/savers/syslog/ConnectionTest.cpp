// The connection layer's look-up of a destination: names and literals, and the error that
// names the destination when it cannot resolve. The TLS connection is SyslogTlsTest's, against
// rsyslogd.
#include "savers/syslog/connection/Addresses.h"
#include "savers/syslog/destination/Destination.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <stdexcept>
#include <string>

namespace {

using savers::syslog::destination::Destination;

// The first address of the destination.
kit::net::SocketAddress resolve(const Destination& destination)
{
    return savers::syslog::connection::addressesOf(destination).front();
}

TEST(SocketAddress, ResolvesNamesAndLiteralsAndNamesTheDestinationWhenItCannot)
{
    EXPECT_EQ(resolve(Destination::parse("tcp://127.0.0.1:514")).family, AF_INET);
    EXPECT_EQ(resolve(Destination::parse("relp://[::1]:514")).family, AF_INET6);
    EXPECT_EQ(resolve(Destination::parse("udp://127.0.0.1:514")).type, SOCK_DGRAM);
    EXPECT_EQ(resolve(Destination::parse("unix:/dev/log")).family, AF_UNIX);
    EXPECT_NO_THROW(resolve(Destination::parse("tcp://localhost:514")));
    // A name that does not resolve is tried through the real program with a private hosts
    // file (SyslogServerTest): here it would reach a DNS server.
    for (const std::string text : {"tcp://[127.0.0.1]:514"}) {
        try {
            resolve(Destination::parse(text));
            ADD_FAILURE() << text << " resolved";
        } catch (const std::exception& error) {
            EXPECT_NE(
                std::string(error.what()).find("syslog destination " + text + ": cannot resolve"),
                std::string::npos)
                << error.what();
        }
    }
}

} // namespace
