// The built program with the NATS saver as its libsaver.so, run as a child process against a
// private three-node JetStream cluster on loopback that the whole binary shares; each test has
// a stream and subject of its own, read back by the test's own client.
#include "kit/MessageId.h"
#include "savers/nats/NatsDestination.h"
#include "savers/nats/NatsForwarder.h"
#include "savers/nats/NatsSaver.h"
#include "tests/savers/nats/NatsCluster.h"
#include "tests/savers/nats/StreamReader.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <memory>
#include <mutex>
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
    const LoopbackPort noneEither;
    const std::string first = "127.0.0.1:" + std::to_string(nobody.number());
    const std::string second = "127.0.0.1:" + std::to_string(noneEither.number());
    const auto began = Process::Clock::now();
    auto app = start("nats://" + first + "," + second + "/" + subject + "?stream=" + stream);
    app->write("lost\n\n");
    EXPECT_TRUE(app->waitForStderr("cannot connect to", 10s)) << app->err();
    // Which nodes were tried, and that none answered.
    EXPECT_TRUE(app->waitForStderr(
        "no node can be reached (tried nats://" + first + ", nats://" + second, 10s))
        << app->err();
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

// A message larger than the server's max_payload (1 MiB by default), its headers counted, can
// never be stored: refused before it is sent, the line saying the limit; a spool sets it
// aside at its first refusal, and the messages after it go on.
TEST_F(NatsAppTest, MessageLargerThanTheServerTakesIsRefusedAtOnce)
{
    struct Case {
        const char* name;
        std::size_t bytes;
        bool spool;
    };
    const std::size_t mebi = std::size_t{1024} * 1024;
    for (const Case& each : {Case{"1 MiB", mebi, false}, Case{"1 MiB, spool", mebi, true},
                             Case{"8 MiB, spool", 8 * mebi, true}}) {
        SCOPED_TRACE(each.name);
        const std::string own = unique("L");
        const std::string where = "nats://" + cluster->hosts() + "/" + unique("app.l") +
                                  "?stream=" + own +
                                  (each.spool ? "&spool=" + dir.file(own + ".spool") : "");
        auto app = start(where);
        app->write(std::string(each.bytes, 'x') + "\n\n");
        if (!each.spool) {
            EXPECT_TRUE(app->waitForStderr("more than the 1048576 bytes the server takes", 10s))
                << app->err().substr(0, 2000);
            app->closeStdin();
            EXPECT_EQ(app->wait(30s), "exit 1");
            continue;
        }
        app->write("after\n\n");
        ASSERT_TRUE(reader->waitForCount(own, 1, 20s)) << app->err().substr(0, 2000);
        app->write("later\n\n!quit\n");
        app->closeStdin();
        EXPECT_EQ(app->wait(30s), "exit 0") << app->err().substr(0, 2000);
        EXPECT_NE(app->err().find("more than the 1048576 bytes the server takes (its "
                                  "max_payload): it can never be stored (as every try would "
                                  "be: the message was set aside"),
                  std::string::npos)
            << app->err().substr(0, 2000);
        std::vector<std::string> texts;
        for (const StreamReader::Stored& message : reader->messages(own)) {
            texts.push_back(message.data);
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"after", "later"}));
    }
}

// A full stream that discards new messages may make room later (an age limit, its owner):
// the message waits, and the line says why.
TEST_F(NatsAppTest, FullStreamThatDiscardsNewIsAWaitThatSaysSo)
{
    reader->addStream(stream, subject, 1, 1);
    auto app = start(argument());
    app->write("first\n\nsecond\n\n");
    EXPECT_TRUE(app->waitForStderr("\" is full (", 10s)) << app->err();
    EXPECT_TRUE(app->waitForStderr("the message waits until room is made", 10s)) << app->err();
    app->closeStdin();
    EXPECT_EQ(app->wait(30s), "exit 1");
    EXPECT_NE(app->err().find("Not saved (Low): second"), std::string::npos) << app->err();
    EXPECT_EQ(reader->count(stream), 1);
}

// A server without TLS meets every retry the same way: the start ends, as for every other
// refused handshake.
TEST_F(NatsAppTest, TlsToAPlainServerEndsTheStart)
{
    auto app = start("tls://" + cluster->hosts() + "/" + subject + "?stream=" + stream);
    app->write("never\n\n!quit\n");
    app->closeStdin();
    EXPECT_EQ(app->wait(20s), "exit 1");
    EXPECT_NE(app->err().find("the server does not offer TLS"), std::string::npos) << app->err();
    EXPECT_FALSE(reader->exists(stream));
}

// The server stopped after the message left: whether it was stored is unknown, and the
// failure says so, naming the identifier; the retry carries the same one, stored once.
TEST_F(NatsAppTest, PublishWithoutAnAcknowledgementIsMaybeSavedUnderItsIdentifier)
{
    TempDir alone;
    NatsCluster server(alone.path(), 1);
    savers::nats::NatsSaver saver(savers::nats::NatsDestination::parse(
        "nats://" + server.hosts() + "/" + subject + "?stream=" + stream));
    saver.Save("before", ISaver::Low);
    server.signal(0, SIGSTOP);
    std::string identifier;
    try {
        saver.Save("ghost", ISaver::Middle);
        ADD_FAILURE() << "a stopped server acknowledged";
    } catch (const ISaver::MaybeSaved& failure) {
        identifier = failure.messageId();
        EXPECT_NE(std::string(failure.what()).find("did not come within 2000 ms"),
                  std::string::npos)
            << failure.what();
    }
    server.signal(0, SIGCONT);
    const auto deadline = Process::Clock::now() + 20s;
    for (;;) {
        try {
            saver.Save("ghost", ISaver::Middle);
            break;
        } catch (const std::runtime_error& failure) {
            ASSERT_LT(Process::Clock::now(), deadline) << failure.what();
        }
    }
    StreamReader direct(server.urls());
    const std::vector<StreamReader::Stored> stored = direct.messages(stream);
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_EQ(stored[1].data, "ghost");
    EXPECT_EQ(stored[1].id, identifier);
    EXPECT_NO_THROW(static_cast<void>(kit::MessageId::parse(identifier))) << identifier;
}

// With a spool the sender's thread connects: a stream that does not capture the subject, which
// the start would have refused, is told through the program's news channel at once, and once
// while it lasts; each delivery fails meanwhile.
TEST_F(NatsAppTest, SpoolSenderTellsWhatTheStartWouldHaveRefusedThroughTheNewsOnce)
{
    class Recorder final : public ISaverNews {
    public:
        void Tell(const std::string& line) override
        {
            const std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        }
        std::vector<std::string> told()
        {
            const std::lock_guard<std::mutex> lock(mutex);
            return lines;
        }

    private:
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    // A subject of its own: streams may not overlap, and the cluster outlives each test.
    reader->addStream(stream, unique("elsewhere") + ".>", 1);
    Recorder news;
    savers::nats::NatsForwarder forwarder(savers::nats::NatsDestination::parse(argument()), &news);
    EXPECT_TRUE(news.told().empty()); // nothing connects before the first delivery
    kit::MessageIdSource ids;
    kit::spool::Spooled message;
    message.seq = 1;
    message.firstTry = std::chrono::system_clock::now();
    message.id = ids.next(message.firstTry);
    message.text = "never";
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(static_cast<void>(forwarder.send(&message, 1, kit::spool::Deadline::max())),
                     std::runtime_error);
    }
    const std::vector<std::string> told = news.told();
    ASSERT_EQ(told.size(), 1U);
    EXPECT_NE(told[0].find("does not capture the subject"), std::string::npos) << told[0];
    EXPECT_EQ(reader->count(stream), 0);
}

} // namespace
