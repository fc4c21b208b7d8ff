// An existing stream against what the saver promises: one that acknowledges nothing, or that
// differs from a setting the argument names, is refused at start; one the argument says
// nothing of is used as it is, and the start says how it keeps messages. With a spool, a
// message sent after the stream's duplicate window is said to be at risk of a second copy.
#include "tests/savers/nats/NatsCluster.h"
#include "tests/savers/nats/StreamReader.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <unistd.h>

#include <array>
#include <csignal>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::int64_t nanosPerSecond = 1000000000;

// The test's own client for the streams' settings, which StreamReader leaves out.
class StreamSettings {
public:
    explicit StreamSettings(const std::string& url)
    {
        if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK ||
            natsConnection_JetStream(&context, connection, nullptr) != NATS_OK) {
            throw std::runtime_error("the test's connection to " + url);
        }
    }
    ~StreamSettings()
    {
        jsCtx_Destroy(context);
        natsConnection_Destroy(connection);
    }
    StreamSettings(const StreamSettings&) = delete;
    StreamSettings& operator=(const StreamSettings&) = delete;
    StreamSettings(StreamSettings&&) = delete;
    StreamSettings& operator=(StreamSettings&&) = delete;

    struct Made {
        jsStorageType storage = js_MemoryStorage;
        std::int64_t duplicates = 0; // 0: the server's, two minutes
        bool noAck = false;
    };

    void add(const std::string& name, const std::string& subject, const Made& made)
    {
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        std::array<const char*, 1> subjects = {subject.c_str()};
        config.Name = name.c_str();
        config.Subjects = subjects.data();
        config.SubjectsLen = 1;
        config.Storage = made.storage;
        config.Duplicates = made.duplicates;
        config.NoAck = made.noAck;
        jsStreamInfo* info = nullptr;
        auto code = static_cast<jsErrCode>(0);
        const natsStatus status = js_AddStream(&info, context, &config, nullptr, &code);
        jsStreamInfo_Destroy(info);
        if (status != NATS_OK) {
            throw std::runtime_error("adding stream " + name + ": " + natsStatus_GetText(status));
        }
    }

    Made of(const std::string& name)
    {
        jsStreamInfo* info = nullptr;
        auto code = static_cast<jsErrCode>(0);
        if (js_GetStreamInfo(&info, context, name.c_str(), nullptr, &code) != NATS_OK) {
            throw std::runtime_error("no stream " + name);
        }
        const Made made{info->Config->Storage, info->Config->Duplicates, info->Config->NoAck};
        jsStreamInfo_Destroy(info);
        return made;
    }

private:
    natsConnection* connection = nullptr;
    jsCtx* context = nullptr;
};

class NatsStreamTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        serverDir = std::make_unique<TempDir>();
        server = std::make_unique<NatsCluster>(serverDir->path(), 1);
        reader = std::make_unique<StreamReader>(server->urls());
        settings = std::make_unique<StreamSettings>(server->urls().front());
    }

    static void TearDownTestSuite()
    {
        settings.reset();
        reader.reset();
        server.reset();
        serverDir.reset();
    }

    NatsStreamTest() { dir.installPlugin(NATS_SAVER_PATH); }

    static std::string unique(const std::string& what)
    {
        static int count = 0;
        return what + std::to_string(getpid()) + "_" + std::to_string(++count);
    }

    [[nodiscard]] std::string argument(const NatsCluster& to, const std::string& more) const
    {
        return "nats://" + to.hosts() + "/" + subject + "?stream=" + stream + more;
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
    static inline std::unique_ptr<NatsCluster> server;
    static inline std::unique_ptr<StreamReader> reader;
    static inline std::unique_ptr<StreamSettings> settings;

    TempDir dir;
    const std::string stream = unique("K");
    const std::string subject = unique("app.kept");
};

// Every Save would wait for an acknowledgement that never comes, and a message the stream
// holds would be listed as not saved.
TEST_F(NatsStreamTest, StreamThatAcknowledgesNothingIsRefusedAtStart)
{
    settings->add(stream, subject, {js_FileStorage, 0, true});
    const Finished finished = run(argument(*server, ""), "never\n\n!quit\n");
    EXPECT_EQ(finished.status, "exit 1");
    EXPECT_NE(finished.err.find("acknowledges no message (no_ack: true)"), std::string::npos)
        << finished.err;
    EXPECT_EQ(reader->count(stream), 0);
}

struct Named {
    std::string settings;
    std::string says;
};

void PrintTo(const Named& param, std::ostream* out)
{
    *out << param.settings;
}

class NatsStreamDiffers : public NatsStreamTest, public testing::WithParamInterface<Named> {};

// The stream exists as one replica in memory, its duplicate window the server's two minutes,
// no limits: each setting named otherwise is refused with both values.
TEST_P(NatsStreamDiffers, IsRefusedNamingBothValues)
{
    settings->add(stream, subject, {});
    const Finished finished = run(argument(*server, GetParam().settings), "never\n\n!quit\n");
    EXPECT_EQ(finished.status, "exit 1");
    EXPECT_NE(finished.err.find("exists, but not as the argument asks: " + GetParam().says),
              std::string::npos)
        << finished.err;
    EXPECT_EQ(reader->count(stream), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, NatsStreamDiffers,
    testing::Values(Named{"&replicas=3", "replicas=3 (the stream has 1)"},
                    Named{"&storage=file", "storage=file (the stream has memory)"},
                    Named{"&max_bytes=1M", "max_bytes=1M (the stream has no limit)"},
                    Named{"&max_age=1h", "max_age=1h (the stream has no limit)"},
                    Named{"&duplicate_window=3s", "duplicate_window=3s (the stream has 2m)"},
                    Named{"&replicas=1&storage=file&duplicate_window=2m",
                          "storage=file (the stream has memory)"}));

// What the argument leaves out is no demand: the stream is used as it is, and the start says
// how that keeps the messages; named and matching, it is used without a word.
TEST_F(NatsStreamTest, StreamTheArgumentSaysNothingOfIsUsedAsItIs)
{
    settings->add(stream, subject, {js_MemoryStorage, 3 * nanosPerSecond, false});
    const Finished asIs = run(argument(*server, ""), "as it is\n\n!quit\n");
    EXPECT_EQ(asIs.status, "exit 0") << asIs.err;
    EXPECT_NE(asIs.err.find("the stream \"" + stream + "\" on nats://" + server->hosts() + "/" +
                            subject +
                            " is used as it is: 1 replica, memory storage, duplicate window 3s"),
              std::string::npos)
        << asIs.err;

    const Finished matching = run(
        argument(*server, "&replicas=1&storage=memory&duplicate_window=3s"), "as asked\n\n!quit\n");
    EXPECT_EQ(matching.status, "exit 0") << matching.err;
    EXPECT_EQ(matching.err.find("used as it is"), std::string::npos) << matching.err;
    EXPECT_EQ(reader->count(stream), 2);
}

TEST_F(NatsStreamTest, StreamTheSaverMakesHasTheNamedSettings)
{
    const Finished finished =
        run(argument(*server, "&storage=memory&duplicate_window=5s"), "made\n\n!quit\n");
    ASSERT_EQ(finished.status, "exit 0") << finished.err;
    const StreamSettings::Made made = settings->of(stream);
    EXPECT_EQ(made.storage, js_MemoryStorage);
    EXPECT_EQ(made.duplicates, 5 * nanosPerSecond);
    EXPECT_FALSE(made.noAck);
}

// Spooled while the server was down, in one run; sent by the next, later than the stream's
// duplicate window of 1 s: had an earlier attempt reached the stream, the stream would keep a
// second copy, and the user is told so, the first message by its identifier and the rest
// counted. A message sent in time is no such risk.
TEST_F(NatsStreamTest, SpooledMessageSentAfterTheDuplicateWindowIsSaidToBeAtRisk)
{
    TempDir alone;
    NatsCluster down(alone.path(), 1);
    down.kill(0, SIGTERM);
    const std::string destination =
        argument(down, "&duplicate_window=1s&spool=" + dir.file("nats.spool"));
    const Finished first = run(destination, "late one\n\nlate two\n\n!quit\n");
    ASSERT_EQ(first.status, "exit 0") << first.err;
    ASSERT_NE(first.err.find("2 messages wait"), std::string::npos) << first.err;
    // Both were spooled before the first run ended: from then on they age past the window.
    const auto spooled = Process::Clock::now();
    down.restart(0);
    while (since(spooled) < 1500ms) {
        std::this_thread::sleep_for(50ms);
    }

    Process second(appPath(), {destination, "Middle"}, dir.path());
    StreamReader direct(down.urls());
    ASSERT_TRUE(direct.waitForCount(stream, 2, 20s)) << second.err();
    second.write("in time\n\n!quit\n");
    second.closeStdin();
    ASSERT_EQ(second.wait(30s), "exit 0") << second.err();

    std::vector<StreamReader::Stored> stored = direct.messages(stream);
    ASSERT_EQ(stored.size(), 3U);
    EXPECT_EQ(stored[2].data, "in time");
    const std::string& err = second.err();
    EXPECT_NE(err.find("(Nats-Msg-Id " + stored[0].id + ") reached the stream"), std::string::npos)
        << err;
    EXPECT_NE(err.find("past the stream's duplicate window of 1s: if an earlier attempt of it "
                       "was stored, it may be stored twice"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("1 more message spooled longer ago than the duplicate window followed, up "
                       "to Nats-Msg-Id " +
                       stored[1].id),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find(stored[2].id), std::string::npos) << err;
}

} // namespace
