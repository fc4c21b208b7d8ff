// The NATS saver over TLS against a private nats-server that wants a client certificate, its
// own certificates made by openssl in the binary's folder: verified by default, and refused
// before anything is published when the name or the authority is wrong.
#include "tests/savers/nats/NatsCluster.h"
#include "tests/savers/nats/StreamReader.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/Process.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class NatsTlsTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (skippedUnderTsan) {
            return;
        }
        serverDir = std::make_unique<TempDir>();
        certificates = std::make_unique<TestCertificates>(serverDir->path());
        const NatsCluster::Tls tls{certificates->pem("server"), certificates->key("server"),
                                   certificates->pem("ca")};
        server = std::make_unique<NatsCluster>(serverDir->path(), 1, &tls);
        const StreamReader::Tls client{certificates->pem("ca"), certificates->pem("client"),
                                       certificates->key("client")};
        reader = std::make_unique<StreamReader>(
            std::vector<std::string>{"tls://127.0.0.1:" + server->hosts().substr(10)}, &client);
    }

    static void TearDownTestSuite()
    {
        reader.reset();
        server.reset();
        certificates.reset();
        serverDir.reset();
    }

    NatsTlsTest() { dir.installPlugin(NATS_SAVER_PATH); }

    void SetUp() override
    {
        if (skippedUnderTsan) {
            // libnats 3.4 reads (its reader thread) and writes (its flusher) one SSL object
            // without a lock between them; fixed upstream in 2025, after Debian 12's version.
            GTEST_SKIP() << "libnats 3.4 uses one SSL object from two threads unlocked, which "
                            "ThreadSanitizer reports inside libssl";
        }
    }

#ifdef APP_TSAN
    static constexpr bool skippedUnderTsan = true;
#else
    static constexpr bool skippedUnderTsan = false;
#endif

    static std::string unique(const std::string& what)
    {
        static int count = 0;
        return what + std::to_string(getpid()) + "_" + std::to_string(++count);
    }

    // The destination with the client's certificate and the given TLS settings.
    std::string argument(const std::string& hosts, const std::string& settings) const
    {
        return "tls://" + hosts + "/" + subject + "?stream=" + stream +
               "&cert=" + certificates->pem("client") + "&key=" + certificates->key("client") +
               settings;
    }

    struct Finished {
        std::string status;
        std::string err;
    };

    Finished run(const std::string& destination, const std::string& input) const
    {
        Process app(appPath(), {destination, "Middle"}, dir.path());
        app.write(input);
        app.closeStdin();
        Finished finished;
        finished.status = app.wait(30s);
        finished.err = app.err();
        return finished;
    }

    static inline std::unique_ptr<TempDir> serverDir;
    static inline std::unique_ptr<TestCertificates> certificates;
    static inline std::unique_ptr<NatsCluster> server;
    static inline std::unique_ptr<StreamReader> reader;

    TempDir dir;
    const std::string stream = unique("T");
    const std::string subject = unique("app.tls");
};

TEST_F(NatsTlsTest, VerifiedServerTakesTheMessages)
{
    const Finished finished =
        run(argument(server->hosts(), "&ca=" + certificates->pem("ca")), "over tls\nHigh\n!quit\n");
    ASSERT_EQ(finished.status, "exit 0") << finished.err;
    const std::vector<StreamReader::Stored> stored = reader->messages(stream);
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].data, "over tls");
    EXPECT_EQ(stored[0].importance, "High");
}

struct Refusal {
    std::string name;
    std::string settings; // after the client certificate; {ca} is the test's authority
    std::string says;
    std::string hint; // what to change, as the syslog saver says it
};

void PrintTo(const Refusal& param, std::ostream* out)
{
    *out << param.name;
}

class NatsTlsRefused : public NatsTlsTest, public testing::WithParamInterface<Refusal> {};

TEST_P(NatsTlsRefused, AtStartBeforeAnythingIsPublished)
{
    std::string settings = GetParam().settings;
    const std::size_t authority = settings.find("{ca}");
    if (authority != std::string::npos) {
        settings.replace(authority, 4, certificates->pem("ca"));
    }
    const std::size_t self = settings.find("{self}");
    if (self != std::string::npos) {
        settings.replace(self, 6, certificates->pem("self"));
    }
    const Finished finished = run(argument(server->hosts(), settings), "never\n\n!quit\n");
    EXPECT_EQ(finished.status, "exit 1");
    EXPECT_NE(finished.err.find(GetParam().says), std::string::npos) << finished.err;
    EXPECT_NE(finished.err.find(GetParam().hint), std::string::npos) << finished.err;
    EXPECT_FALSE(reader->exists(stream));
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, NatsTlsRefused,
    testing::Values(Refusal{"WrongName", "&ca={ca}&name=wrong.example", "hostname mismatch",
                            "(name=NAME sets the name to expect)"},
                    Refusal{"WrongAuthority", "&ca={self}", "unable to get local issuer",
                            "(ca=FILE names the authority to trust)"},
                    Refusal{"SystemAuthoritiesOnly", "", "unable to get local issuer",
                            "(ca=FILE names the authority to trust)"}));

} // namespace

// OpenSSL's host check, which libnats asks for, falls back to the subject's CN when a
// certificate has no DNS name in its subjectAltName: the saver looks at the certificate
// itself first and refuses it, as the other TLS savers do, before libnats sends any login.
TEST_F(NatsTlsTest, CnOnlyCertificateIsRefusedAtStartForTheWrittenOrTheExpectedName)
{
    TempDir other;
    const NatsCluster::Tls tls{certificates->pem("cnonly"), certificates->key("cnonly"),
                               certificates->pem("ca")};
    const NatsCluster cnOnly(other.path(), 1, &tls);
    const std::string port = cnOnly.hosts().substr(cnOnly.hosts().rfind(':') + 1);
    for (const std::string& settings : {std::string(), std::string("&name=localhost")}) {
        SCOPED_TRACE(settings);
        const std::string hosts = (settings.empty() ? "localhost:" : "127.0.0.1:") + port;
        const Finished finished =
            run(argument(hosts, "&ca=" + certificates->pem("ca") + settings), "cn only\n\n!quit\n");
        EXPECT_EQ(finished.status, "exit 1");
        EXPECT_NE(finished.err.find("the server's certificate is not for \"localhost\": it names "
                                    "no name in its subjectAltName (its subject's CN=localhost "
                                    "is no name of the server's)"),
                  std::string::npos)
            << finished.err;
        EXPECT_FALSE(reader->exists(stream));
    }
}

// A NATS server greets in clear text (INFO) before its client starts TLS; nats-server itself
// takes no TLS older than 1.2. So the greeting comes from here, and the handshake from
// openssl s_server speaking TLS 1.1 alone, the bytes relayed between the two.
class OldTlsServer {
public:
    OldTlsServer(const TestCertificates& certificates, const std::string& folder)
        : server(programPath("openssl"),
                 {"s_server", "-accept", "127.0.0.1:" + std::to_string(backend.number()), "-cert",
                  certificates.pem("server"), "-key", certificates.key("server"), "-tls1_1",
                  "-cipher", "DEFAULT@SECLEVEL=0"},
                 folder)
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        const sockaddr_in address = loopback(front.number());
        if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 4) != 0) {
            throw std::runtime_error("cannot listen for the old TLS server");
        }
        relay = std::thread([this] { serve(); });
    }

    ~OldTlsServer()
    {
        done = true;
        relay.join();
        close(listener);
    }

    OldTlsServer(const OldTlsServer&) = delete;
    OldTlsServer& operator=(const OldTlsServer&) = delete;
    OldTlsServer(OldTlsServer&&) = delete;
    OldTlsServer& operator=(OldTlsServer&&) = delete;

    [[nodiscard]] std::string hosts() const
    {
        return "127.0.0.1:" + std::to_string(front.number());
    }
    Process& backendProcess() { return server; }

private:
    static sockaddr_in loopback(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    // Each client in turn: the greeting, then its bytes to s_server and back until either
    // side closes.
    void serve()
    {
        while (!done) {
            pollfd waiting{listener, POLLIN, 0};
            if (poll(&waiting, 1, 100) <= 0) {
                continue;
            }
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            const int tls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = loopback(backend.number());
            const std::string info = "INFO {\"server_id\":\"old\",\"version\":\"2.9.10\","
                                     "\"proto\":1,\"tls_required\":true,"
                                     "\"max_payload\":1048576}\r\n";
            if (connect(tls, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                write(client, info.data(), info.size()) == static_cast<ssize_t>(info.size())) {
                pump(client, tls);
            }
            close(tls);
            close(client);
        }
    }

    void pump(int client, int tls) const
    {
        std::array<pollfd, 2> both{{{client, POLLIN, 0}, {tls, POLLIN, 0}}};
        std::array<char, 4096> buffer{};
        const int waitMs = 100;
        while (!done) {
            if (poll(both.data(), both.size(), waitMs) <= 0) {
                continue;
            }
            for (std::size_t side = 0; side < both.size(); ++side) {
                if (both.at(side).revents == 0) {
                    continue;
                }
                const ssize_t got = read(both.at(side).fd, buffer.data(), buffer.size());
                if (got <= 0 || write(both.at(1 - side).fd, buffer.data(),
                                      static_cast<std::size_t>(got)) != got) {
                    return;
                }
            }
        }
    }

    LoopbackPort front;
    LoopbackPort backend;
    Process server;
    int listener = -1;
    std::atomic<bool> done{false};
    std::thread relay;
};

// OpenSSL's defaults on Debian 12 (security level 2) take no TLS older than 1.2, and libnats
// keeps them: refused at the handshake, so at start.
TEST_F(NatsTlsTest, ServerThatSpeaksOnlyTls11IsRefused)
{
    OldTlsServer old(*certificates, dir.path());
    ASSERT_TRUE(old.backendProcess().waitForStdout("ACCEPT", 10s)) << old.backendProcess().err();
    const Finished finished =
        run(argument(old.hosts(), "&ca=" + certificates->pem("ca")), "too old\n\n!quit\n");
    EXPECT_EQ(finished.status, "exit 1");
    EXPECT_NE(finished.err.find("SSL handshake error: tlsv1 alert protocol version (the server "
                                "offers only a TLS version older than 1.2; this program needs "
                                "TLS 1.2 or later)"),
              std::string::npos)
        << finished.err;
}
