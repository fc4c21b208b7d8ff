// The NATS saver over TLS against a private nats-server that wants a client certificate, its
// own certificates made by openssl in the binary's folder: verified by default, and refused
// before anything is published when the name or the authority is wrong.
#include "NatsCluster.h"
#include "Process.h"
#include "StreamReader.h"
#include "TestCertificates.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class NatsTlsTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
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
};

void PrintTo(const Refusal& param, std::ostream* out)
{
    *out << param.name;
}

class NatsTlsRefused : public NatsTlsTest, public testing::WithParamInterface<Refusal> {};

TEST_P(NatsTlsRefused, AtStartBeforeAnythingIsPublished)
{
    std::string settings = GetParam().settings;
    const std::size_t ca = settings.find("{ca}");
    if (ca != std::string::npos) {
        settings.replace(ca, 4, certificates->pem("ca"));
    }
    const std::size_t self = settings.find("{self}");
    if (self != std::string::npos) {
        settings.replace(self, 6, certificates->pem("self"));
    }
    const Finished finished = run(argument(server->hosts(), settings), "never\n\n!quit\n");
    EXPECT_EQ(finished.status, "exit 1");
    EXPECT_NE(finished.err.find(GetParam().says), std::string::npos) << finished.err;
    EXPECT_FALSE(reader->exists(stream));
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, NatsTlsRefused,
    testing::Values(Refusal{"WrongName", "&ca={ca}&name=wrong.example", "hostname mismatch"},
                    Refusal{"WrongAuthority", "&ca={self}", "unable to get local issuer"},
                    Refusal{"SystemAuthoritiesOnly", "", "unable to get local issuer"}));

} // namespace
