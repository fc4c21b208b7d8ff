// The built program with the NATS saver as its libsaver.so, run as a child process against a
// private three-node JetStream cluster on loopback that the whole binary shares; each test has
// a stream and subject of its own, read back by the test's own client.
#include "LoopbackPorts.h"
#include "MessageId.h"
#include "NatsCluster.h"
#include "Process.h"
#include "StreamReader.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::array<const char*, 3> importances = {"Low", "Middle", "High"};

class NatsAppTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        clusterDir = std::make_unique<TempDir>();
        cluster = std::make_unique<NatsCluster>(clusterDir->path(), 3);
        reader = std::make_unique<StreamReader>(cluster->urls());
    }

    static void TearDownTestSuite()
    {
        reader.reset();
        cluster.reset();
        clusterDir.reset();
    }

    NatsAppTest() { dir.installPlugin(NATS_SAVER_PATH); }

    ~NatsAppTest() override
    {
        if (testing::Test::HasFailure()) {
            std::cerr << cluster->logs();
        }
    }

    // A stream and subject of this test's own, in this run's own names.
    static std::string unique(const std::string& what)
    {
        static int count = 0;
        return what + std::to_string(getpid()) + "_" + std::to_string(++count);
    }

    std::string argument(const std::string& settings = "") const
    {
        return "nats://" + cluster->hosts() + "/" + subject + "?stream=" + stream + settings;
    }

    std::unique_ptr<Process> start(const std::string& destination) const
    {
        return std::make_unique<Process>(appPath(), std::vector<std::string>{destination, "Low"},
                                         dir.path());
    }

    static inline std::unique_ptr<TempDir> clusterDir;
    static inline std::unique_ptr<NatsCluster> cluster;
    static inline std::unique_ptr<StreamReader> reader;

    TempDir dir;
    const std::string stream = unique("S");
    const std::string subject = unique("app.t");
};

std::string text(int index)
{
    // Bytes that a careless copy would change: a tab, a character of two bytes, spaces.
    return "message " + std::to_string(index) + "\t\xc3\xa9  end";
}

TEST_F(NatsAppTest, HundredMessagesStoredOnceInOrderWithTheirHeaders)
{
    std::string input;
    for (int index = 0; index < 100; ++index) {
        input += text(index) + "\n" + importances.at(static_cast<std::size_t>(index % 3)) + "\n";
    }
    auto app = start(argument("&replicas=3"));
    app->write(input + "!quit\n");
    app->closeStdin();
    ASSERT_EQ(app->wait(60s), "exit 0") << app->err();

    const std::vector<StreamReader::Stored> stored = reader->messages(stream);
    ASSERT_EQ(stored.size(), 100U);
    kit::MessageId previous;
    for (int index = 0; index < 100; ++index) {
        const StreamReader::Stored& message = stored[static_cast<std::size_t>(index)];
        SCOPED_TRACE(index);
        EXPECT_EQ(message.sequence, static_cast<std::uint64_t>(index + 1));
        EXPECT_EQ(message.subject, subject);
        EXPECT_EQ(message.data, text(index));
        EXPECT_EQ(message.importance, importances.at(static_cast<std::size_t>(index % 3)));
        EXPECT_EQ(message.time.size(), std::string("2026-12-25 14:19:16.030").size())
            << message.time;
        const kit::MessageId made = kit::MessageId::parse(message.id);
        EXPECT_TRUE(previous < made) << message.id; // made in the order typed, each its own
        previous = made;
    }
}

// Publishes fail while the cluster elects a new leader; the program retries in place, and the
// stream keeps every message once, in order.
TEST_F(NatsAppTest, StreamLeaderKilledMidRunLosesAndDoublesNothing)
{
    reader->addStream(stream, subject, 3);
    auto app = start(argument());
    std::string input;
    for (int index = 0; index < 40; ++index) {
        input += text(index) + "\n\n";
    }
    app->write(input);
    ASSERT_TRUE(reader->waitForCount(stream, 10, 20s)) << app->err();
    const int leader = cluster->nodeOf(reader->leader(stream));
    cluster->kill(leader, SIGKILL);
    // The election: 4.6-10 s in trials; the program's retries every 0.5 s go on meanwhile.
    ASSERT_TRUE(reader->waitForCount(stream, 40, 30s)) << app->err();
    cluster->restart(leader);
    app->write("!quit\n");
    app->closeStdin();
    ASSERT_EQ(app->wait(30s), "exit 0") << app->err();

    const std::vector<StreamReader::Stored> stored = reader->messages(stream);
    ASSERT_EQ(stored.size(), 40U);
    for (int index = 0; index < 40; ++index) {
        EXPECT_EQ(stored[static_cast<std::size_t>(index)].data, text(index)) << index;
    }
}

TEST_F(NatsAppTest, ExistingStreamThatDoesNotCaptureTheSubjectIsRefusedAtStart)
{
    reader->addStream(stream, "elsewhere.>", 1);
    auto app = start(argument());
    app->write("never\n\n!quit\n");
    app->closeStdin();
    EXPECT_EQ(app->wait(20s), "exit 1");
    EXPECT_NE(app->err().find("does not capture the subject"), std::string::npos) << app->err();
    EXPECT_EQ(reader->count(stream), 0);
}

// A user, password or token would show in ps: refused before anything connects.
TEST_F(NatsAppTest, CredentialsInTheArgumentAreRefused)
{
    for (const char* secret : {"user:hunter2@", "hunter2@", "user@"}) {
        SCOPED_TRACE(secret);
        auto app = start(std::string("nats://") + secret + cluster->hosts() + "/" + subject +
                         "?stream=" + stream);
        app->closeStdin();
        EXPECT_EQ(app->wait(20s), "exit 1");
        EXPECT_NE(app->err().find("creds=FILE"), std::string::npos) << app->err();
        EXPECT_EQ(app->err().find("hunter2"), std::string::npos) << app->err();
    }
    EXPECT_FALSE(reader->exists(stream));
}

// Nothing listens: each attempt fails within its bound, and the stop gives up after its
// attempts, naming the message.
TEST_F(NatsAppTest, UnreachableClusterFailsTheDeliveryWithinItsBound)
{
    const LoopbackPort nobody;
    const auto began = Process::Clock::now();
    auto app = start("nats://127.0.0.1:" + std::to_string(nobody.number()) + "/" + subject +
                     "?stream=" + stream);
    app->write("lost\n\n");
    EXPECT_TRUE(app->waitForStderr("cannot connect to", 10s)) << app->err();
    app->closeStdin();
    EXPECT_EQ(app->wait(30s), "exit 1");
    EXPECT_LT(since(began), 20s);
    EXPECT_NE(app->err().find("Not saved (Low): lost"), std::string::npos) << app->err();
}

} // namespace
