// The bound on a dead peer, at the framing over a connection as the factory makes it for
// tcp://: a peer whose packets vanish is given up once it has acknowledged nothing for
// kit::net::deadPeerLimit, never before, and the next message goes on a new connection. The
// framing is where that shows whole: the connector sets the limit, the framing drops the
// connection the kernel gave up and opens another, with nothing of the program's retries in
// between. The packets vanish in a network namespace of the test's own, by an nftables rule.
#include "kit/ErrorText.h"
#include "kit/Fd.h"
#include "kit/net/Socket.h"
#include "savers/syslog/connection/Addresses.h"
#include "savers/syslog/connection/Connector.h"
#include "savers/syslog/destination/Destination.h"
#include "savers/syslog/framing/OctetCounting.h"
#include "tests/kit/net/LoopbackListener.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/Process.h"
#include "tests/support/SilentServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using savers::syslog::connection::PlainConnector;
using savers::syslog::destination::Destination;
using savers::syslog::framing::OctetCountingTransport;

// Runs body on a thread of its own in a new network namespace whose loopback is up: the
// sockets it makes and the processes it starts are there, and so are the firewall rules they
// set, gone with it. Returns why that cannot be done here, or "".
std::string inPrivateNetwork(const std::function<void()>& body)
{
    std::string why;
    std::thread thread([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            why = "cannot make a network namespace: " + kit::errorText(errno);
            return;
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(static_cast<char*>(request.ifr_name), "lo", IFNAMSIZ - 1);
        bool raised = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        raised = raised && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        const int error = errno;
        close(fd);
        if (!raised) {
            why = "cannot bring up the namespace's loopback: " + kit::errorText(error);
            return;
        }
        try {
            body();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    });
    thread.join();
    return why;
}

// Runs nft with args; throws with what it said when it fails.
void nft(const std::vector<std::string>& args, const std::string& workDir)
{
    Process command(programPath("nft"), args, workDir);
    command.closeStdin();
    const std::string how = command.wait(10s);
    if (how != "exit 0") {
        throw std::runtime_error("nft failed (" + how + "): " + command.err());
    }
}

// Every packet to and from a port is dropped while this lives, as after a pulled cable or a
// host that crashed: its peer hears nothing, not even a reset.
class VanishingPort {
public:
    VanishingPort(const TempDir& folder, int port) : folder(folder)
    {
        const std::string rules = folder.file("vanish.nft");
        std::ofstream(rules) << "table inet vanish {\n"
                             << "  chain out {\n"
                             << "    type filter hook output priority 0;\n"
                             << "    tcp dport " << port << " drop\n"
                             << "    tcp sport " << port << " drop\n"
                             << "  }\n"
                             << "}\n";
        nft({"-f", rules}, folder.path());
    }
    ~VanishingPort()
    {
        try {
            nft({"delete", "table", "inet", "vanish"}, folder.path());
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }
    VanishingPort(const VanishingPort&) = delete;
    VanishingPort& operator=(const VanishingPort&) = delete;
    VanishingPort(VanishingPort&&) = delete;
    VanishingPort& operator=(VanishingPort&&) = delete;

private:
    const TempDir& folder;
};

// What the peer sends on fd until it holds text or limit passes.
std::string readUntil(int fd, const std::string& text, std::chrono::milliseconds limit)
{
    std::string all;
    std::array<char, 4096> buffer{};
    const Clock::time_point deadline = Clock::now() + limit;
    while (all.find(text) == std::string::npos && Clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 50) != 1) {
            continue;
        }
        const ssize_t count = read(fd, buffer.data(), buffer.size());
        if (count <= 0) {
            break;
        }
        all.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return all;
}

// A transport to 127.0.0.1:port as the factory makes it for tcp://.
OctetCountingTransport transportTo(int port)
{
    return OctetCountingTransport(
        std::make_unique<PlainConnector>(savers::syslog::connection::endpointOf(
            Destination::parse("tcp://127.0.0.1:" + std::to_string(port)))));
}

// The connection the transport has, counted from 1; 0 once it has none.
std::uint64_t connectionOf(OctetCountingTransport& transport)
{
    const auto delivery = transport.delivery();
    return delivery ? delivery->connection : 0;
}

TEST(DeadPeer, IsGivenUpAfterTheLimitAndTheNextMessageGoesOnANewConnection)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "making packets vanish needs root (a network namespace, nftables)";
    }
    if (access(programPath("nft").c_str(), X_OK) != 0) {
        GTEST_SKIP() << "making packets vanish needs nft (Debian: nftables)";
    }
    const TempDir folder;
    const LoopbackPort port;
    const std::string why = inPrivateNetwork([&] {
        const Listener listener(AF_INET, WantedPort{port.number()});
        OctetCountingTransport transport = transportTo(port.number());
        transport.send("before");
        const kit::Fd first(listener.accept(2s));
        ASSERT_GE(first.get(), 0);
        EXPECT_EQ(readUntil(first.get(), "before", 2s), "6 before");

        auto vanishing = std::make_unique<VanishingPort>(folder, port.number());
        const Clock::time_point sent = Clock::now();
        transport.send("lost"); // taken by the kernel, never acknowledged
        EXPECT_EQ(connectionOf(transport), 1U);
        while (connectionOf(transport) == 1 && Clock::now() < sent + 40s) {
            std::this_thread::sleep_for(20ms);
        }
        const auto givenUp =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        EXPECT_EQ(connectionOf(transport), 0U) << "still connected after 40 s";
        EXPECT_GE(givenUp.count(), 9500); // the limit, 10 s, less a timer's slack
        RecordProperty("given_up_ms", static_cast<int>(givenUp.count()));

        vanishing.reset();
        transport.send("after");
        const kit::Fd second(listener.accept(2s));
        ASSERT_GE(second.get(), 0);
        EXPECT_EQ(readUntil(second.get(), "after", 2s), "5 after");
        EXPECT_EQ(connectionOf(transport), 2U);
    });
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
}

// A peer that lives but reads nothing, a stopped or busy server, answers the probes of its
// zero window: its connection is kept past the limit, each retry stalling in place on it.
// Linux 5.11 and later count a closed window against TCP_USER_TIMEOUT, probes answered or not;
// without the socket lifting its limit while the window is closed, the send fails with
// "Connection timed out" after the limit, or the transport reconnects without a word.
TEST(DeadPeer, APeerThatStillAcknowledgesIsKeptPastTheLimit)
{
    const LoopbackPort port;
    const SilentServer silent(port.number());
    OctetCountingTransport transport = transportTo(port.number());
    const std::string message(std::size_t{64} * 1024, 'z');
    bool stalled = false;
    for (int sent = 0; !stalled && sent < 2000; ++sent) { // 128 MB at most
        try {
            transport.send(message);
        } catch (const kit::net::Stalled&) {
            stalled = true;
        }
    }
    ASSERT_TRUE(stalled) << "the buffers took 128 MB";
    const Clock::time_point closed = Clock::now();
    while (Clock::now() < closed + kit::net::deadPeerLimit + 5s) {
        try {
            transport.send(message);
        } catch (const kit::net::Stalled&) {
            // the peer lives: the next send goes on where this one stopped
        }
        const auto since =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
        ASSERT_EQ(connectionOf(transport), 1U) << since.count() << " ms after the first stall";
    }
}

} // namespace
