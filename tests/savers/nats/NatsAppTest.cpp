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

#include <algorithm>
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

// Each kill loses at most what the program had not yet handed to the spool: the newest of each
// round. What the spool took is published once, whether its acknowledgement came before the
// kill or the next run sent it again with the same identifier.
TEST_F(NatsAppTest, KilledTenTimesWithASpoolEverySpooledMessageOnce)
{
#ifdef APP_SANITIZED
    GTEST_SKIP() << "300 messages at the program's ten a second, ten times started: plain builds";
#endif
    const int rounds = 10;
    const int perRound = 30;
    const std::string destination = argument("&replicas=3&spool=" + dir.file("nats.spool"));
    std::int64_t stored = 0;
    for (int round = 0; round < rounds; ++round) {
        auto app = start(destination);
        std::string input;
        for (int index = round * perRound; index < (round + 1) * perRound; ++index) {
            input += text(index) + "\n\n";
        }
        app->write(input);
        ASSERT_TRUE(reader->waitForCount(stream, stored + 10, 20s)) << app->err();
        app->signal(SIGKILL);
        EXPECT_EQ(app->wait(10s), "signal 9");
        stored = reader->count(stream);
    }
    auto last = start(destination);
    last->write("!quit\n");
    last->closeStdin();
    ASSERT_EQ(last->wait(30s), "exit 0") << last->err();

    std::vector<int> kept(static_cast<std::size_t>(rounds), 0);
    int previous = -1;
    std::vector<std::string> ids;
    for (const StreamReader::Stored& message : reader->messages(stream)) {
        const int index = std::stoi(message.data.substr(std::string("message ").size()));
        ASSERT_EQ(message.data, text(index));
        ASSERT_LT(previous, index) << "twice or out of order: " << message.data;
        previous = index;
        // Within its round, what is kept is the oldest part: a gap would be a spooled loss.
        int& inRound = kept.at(static_cast<std::size_t>(index / perRound));
        ASSERT_EQ(index, index / perRound * perRound + inRound) << message.data;
        ++inRound;
        ids.push_back(message.id);
    }
    for (int round = 0; round < rounds; ++round) {
        EXPECT_GE(kept[static_cast<std::size_t>(round)], 10) << round;
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// The whole cluster (one server here) down at the quit: the spooled messages wait in the file,
// and the next run publishes them first.
TEST_F(NatsAppTest, ClusterDownAtTheQuitTheNextRunPublishesTheSpool)
{
    TempDir alone;
    NatsCluster server(alone.path(), 1);
    const std::string destination = "nats://" + server.hosts() + "/" + subject +
                                    "?stream=" + stream + "&spool=" + dir.file("nats.spool");
    auto first = start(destination);
    first->write("before\n\n");
    StreamReader direct(server.urls());
    ASSERT_TRUE(direct.waitForCount(stream, 1, 20s)) << first->err();
    server.kill(0, SIGTERM);
    first->write("during one\n\nduring two\n\n!quit\n");
    first->closeStdin();
    EXPECT_EQ(first->wait(30s), "exit 0") << first->err();
    EXPECT_NE(first->err().find("2 messages wait"), std::string::npos) << first->err();

    server.restart(0);
    auto second = start(destination);
    second->write("after\n\n!quit\n");
    second->closeStdin();
    ASSERT_EQ(second->wait(30s), "exit 0") << second->err();
    StreamReader again(server.urls());
    std::vector<std::string> texts;
    for (const StreamReader::Stored& message : again.messages(stream)) {
        texts.push_back(message.data);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"before", "during one", "during two", "after"}));
}

} // namespace
