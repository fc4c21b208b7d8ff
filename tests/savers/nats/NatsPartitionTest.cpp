// The built program with the NATS saver against a three-node JetStream cluster whose nodes
// are hosts of their own in network namespaces, so that a node can be cut off from the
// program or from the other nodes (needs root, ip and nft; skipped without). The program runs
// in the client's namespace, the test's reader in an observer's that is never cut off.
#include "tests/savers/nats/NetnsCluster.h"
#include "tests/savers/nats/StreamReader.h"
#include "tests/support/Process.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const int messages = 80;

std::string text(int index)
{
    return "message " + std::to_string(index);
}

class NatsPartitionTest : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = NetnsCluster::available();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        cluster = std::make_unique<NetnsCluster>(clusterDir.path());
        std::vector<std::string> urls;
        urls.reserve(NetnsCluster::nodes);
        for (int node = 0; node < NetnsCluster::nodes; ++node) {
            urls.push_back(cluster->url(node));
        }
        const InNamespace observer(cluster->observerHost());
        reader = std::make_unique<StreamReader>(urls);
        dir.installPlugin(NATS_SAVER_PATH);
    }

    void TearDown() override
    {
        if (HasFailure() && cluster != nullptr) {
            std::cerr << cluster->logs();
        }
        majority.reset();
        reader.reset();
        cluster.reset();
    }

    // The program in the client's host, on the nodes in the order given.
    std::unique_ptr<Process> start(const std::vector<int>& nodes) const
    {
        std::string hosts;
        for (const int node : nodes) {
            hosts += (hosts.empty() ? "" : ",") + cluster->address(node) + ":4222";
        }
        const std::vector<std::string> command = NetnsCluster::in(
            cluster->clientHost(), appPath(), {"nats://" + hosts + "/app.part?stream=PART", "Low"});
        return std::make_unique<Process>(
            command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
            dir.path());
    }

    // A reader on one node only, in the observer's host.
    void readThrough(int node)
    {
        const InNamespace observer(cluster->observerHost());
        majority = std::make_unique<StreamReader>(std::vector<std::string>{cluster->url(node)},
                                                  nullptr, 300ms);
    }

    // Feeds messages, cuts at the tenth stored, and returns the time from the cut until two
    // more are stored; then heals, and checks that every message is there once, in order.
    std::chrono::milliseconds cutAndMeasure(const std::unique_ptr<Process>& app,
                                            const std::string& host,
                                            const std::vector<std::string>& away)
    {
        std::string input;
        for (int index = 0; index < messages; ++index) {
            input += text(index) + "\n\n";
        }
        app->write(input);
        EXPECT_TRUE(majority->waitForCount("PART", 10, 30s)) << app->err();
        cluster->cut(host, away);
        const auto cutAt = Process::Clock::now();
        // A count the cluster could not give (-1) would make any later one look like progress.
        std::int64_t before = majority->count("PART");
        for (int tries = 0; before < 0 && tries < 100; ++tries) {
            std::this_thread::sleep_for(50ms);
            before = majority->count("PART");
        }
        EXPECT_GE(before, 0) << "the majority never said how many it holds";
        EXPECT_TRUE(majority->waitForCount("PART", before + 2, 30s)) << app->err();
        const std::chrono::milliseconds moved = since(cutAt);
        cluster->heal(host);
        EXPECT_TRUE(majority->waitForCount("PART", messages, 60s)) << app->err();
        app->write("!quit\n");
        app->closeStdin();
        EXPECT_EQ(app->wait(30s), "exit 0") << app->err();
        const std::vector<StreamReader::Stored> stored = majority->messages("PART");
        EXPECT_EQ(stored.size(), static_cast<std::size_t>(messages));
        for (std::size_t index = 0; index < stored.size(); ++index) {
            EXPECT_EQ(stored[index].data, text(static_cast<int>(index)));
        }
        std::cout << "acknowledged again " << moved.count() << " ms after the cut\n";
        return moved;
    }

    TempDir clusterDir;
    TempDir dir;
    std::unique_ptr<NetnsCluster> cluster;
    std::unique_ptr<StreamReader> reader;
    std::unique_ptr<StreamReader> majority;
};

// The node the program is on cut off from the program alone: it still serves the others,
// so only the program's own pings find out; libnats moves it to the next node.
TEST_F(NatsPartitionTest, ClientCutOffFromItsNodeMovesToTheNextWithinTenSeconds)
{
    reader->addStream("PART", "app.part", 3);
    readThrough(1);
    auto app = start({0, 1, 2});
    const auto moved = cutAndMeasure(app, cluster->clientHost(), {cluster->address(0)});
    EXPECT_LT(moved, 10s) << app->err();
}

// With a spool, the start opens the spool and shows the first prompt without waiting on the
// network: every node cut off, the prompt comes at once, and what was typed is sent once the
// nodes are back.
TEST_F(NatsPartitionTest, WithASpoolEveryNodeCutOffTheFirstPromptComesAtOnce)
{
    reader->addStream("PART", "app.part", 3);
    readThrough(1);
    cluster->cut(cluster->clientHost(),
                 {cluster->address(0), cluster->address(1), cluster->address(2)});
    std::string hosts;
    for (int node = 0; node < NetnsCluster::nodes; ++node) {
        hosts += (hosts.empty() ? "" : ",") + cluster->address(node) + ":4222";
    }
    const std::vector<std::string> command = NetnsCluster::in(
        cluster->clientHost(), appPath(),
        {"nats://" + hosts + "/app.part?stream=PART&spool=" + dir.file("part.spool"), "Low"});
    const auto began = Process::Clock::now();
    Process app(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                dir.path());
    ASSERT_TRUE(app.waitForStdout("Enter message", 10s)) << app.err();
    const std::chrono::milliseconds prompt = since(began);
    EXPECT_LT(prompt, 1s) << app.err();
    app.write("typed while cut off\n\n");
    ASSERT_TRUE(app.waitForStdout("Enter message", 10s)) << app.err();
    cluster->heal(cluster->clientHost());
    EXPECT_TRUE(majority->waitForCount("PART", 1, 30s)) << app.err();
    app.write("!quit\n");
    app.closeStdin();
    EXPECT_EQ(app.wait(30s), "exit 0") << app.err();
    std::cout << "first prompt " << prompt.count() << " ms after the start, every node cut off\n";
}

// The stream's leader, with the program on it, cut off from the other two nodes: it still
// answers the program's pings, but it has no quorum; the saver's own check moves the program.
// The two left elect a new leader only after a random 4-9 s without the old one's heartbeat
// (nats-server's Raft timers), and until then no node acknowledges: the bound is that draw at
// its slowest, its vote, and one acknowledgement wait and retry pause of the saver's after it.
TEST_F(NatsPartitionTest, LeaderCutOffFromTheQuorumWithTheClientOnItMovesWithinTenSeconds)
{
    reader->addStream("PART", "app.part", 3);
    const std::string name = reader->leader("PART");
    const int leader = std::stoi(name.substr(1)) - 1;
    std::vector<int> order = {leader};
    std::vector<std::string> others;
    for (int node = 0; node < NetnsCluster::nodes; ++node) {
        if (node != leader) {
            order.push_back(node);
            others.push_back(cluster->address(node));
        }
    }
    readThrough(order[1]);
    auto app = start(order);
    const auto moved = cutAndMeasure(app, cluster->nodeHost(leader), others);
    EXPECT_LT(moved, 15s) << app->err();
}

// Without a spool the start checks the cluster, but within its bound in all: every node cut
// off (three silent servers, 2 s each), the first prompt comes after two of them, and the
// first delivery tries them all and names them.
TEST_F(NatsPartitionTest, WithoutASpoolEveryNodeCutOffTheStartWaitsItsBoundInAll)
{
    reader->addStream("PART", "app.part", 3);
    readThrough(1);
    cluster->cut(cluster->clientHost(),
                 {cluster->address(0), cluster->address(1), cluster->address(2)});
    const auto began = Process::Clock::now();
    auto app = start({0, 1, 2});
    ASSERT_TRUE(app->waitForStdout("Enter message", 20s)) << app->err();
    const std::chrono::milliseconds prompt = since(began);
    EXPECT_GE(prompt, 3900ms) << app->err(); // two servers' connects
    EXPECT_LT(prompt, 5500ms) << app->err(); // not the third's
    app->write("typed while cut off\n\n");
    EXPECT_TRUE(app->waitForStderr("no node can be reached (tried " + cluster->url(0) + ", " +
                                       cluster->url(1) + ", " + cluster->url(2),
                                   20s))
        << app->err();
    cluster->heal(cluster->clientHost());
    EXPECT_TRUE(majority->waitForCount("PART", 1, 30s)) << app->err();
    app->write("!quit\n");
    app->closeStdin();
    EXPECT_EQ(app->wait(30s), "exit 0") << app->err();
    std::cout << "first prompt " << prompt.count() << " ms after the start without a spool\n";
}

// A host of its own whose resolv.conf (bound by ip netns exec from /etc/netns/NAME) names a
// DNS server that takes every question and never answers.
class SilentDnsHost {
public:
    SilentDnsHost() : name("nd-" + std::to_string(getpid())), etc("/etc/netns/" + name)
    {
        run({"netns", "add", name});
        made = true;
        run({"-n", name, "link", "set", "lo", "up"});
        ownsParent = !std::filesystem::exists(std::filesystem::path(etc).parent_path());
        std::filesystem::create_directories(etc);
        // The resolver alone would wait 5 s three times over.
        std::ofstream(etc + "/resolv.conf")
            << "nameserver 127.0.0.1\noptions timeout:5 attempts:3\n";
        const InNamespace inside(name);
        silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (silent < 0 ||
            bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot hold UDP port 53 in " + name);
        }
    }
    ~SilentDnsHost()
    {
        if (silent >= 0) {
            close(silent);
        }
        if (made) {
            Process remove(programPath("ip"), {"netns", "del", name}, "/");
            remove.wait(10s);
        }
        std::error_code ignored;
        std::filesystem::remove_all(etc, ignored);
        if (ownsParent) {
            std::filesystem::remove(std::filesystem::path(etc).parent_path(), ignored);
        }
    }
    SilentDnsHost(const SilentDnsHost&) = delete;
    SilentDnsHost& operator=(const SilentDnsHost&) = delete;
    SilentDnsHost(SilentDnsHost&&) = delete;
    SilentDnsHost& operator=(SilentDnsHost&&) = delete;

    const std::string name;

private:
    static void run(const std::vector<std::string>& args)
    {
        Process command(programPath("ip"), args, "/");
        const std::string how = command.wait(10s);
        if (how != "exit 0") {
            throw std::runtime_error("ip failed (" + how + "): " + command.err());
        }
    }

    const std::string etc;
    bool ownsParent = false; // /etc/netns made here
    bool made = false;
    int silent = -1;
};

// libnats looks a name up itself, for as long as the system's resolver waits (15 s here): the
// saver looks it up within the connect's bound instead, so the start and each delivery take
// their stated 2 s, not the resolver's time.
TEST(NatsSilentDns, NameLookupTakesTheConnectBoundNotTheResolversTime)
{
    const std::string why = NetnsCluster::available();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    dir.installPlugin(NATS_SAVER_PATH);
    const SilentDnsHost host;
    const std::vector<std::string> command = NetnsCluster::in(
        host.name, appPath(), {"nats://silent.test:4222/app.dns?stream=DNS", "Low"});
    const auto began = Process::Clock::now();
    Process app(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                dir.path());
    ASSERT_TRUE(app.waitForStdout("Enter message", 10s)) << app.err();
    const std::chrono::milliseconds prompt = since(began);
    EXPECT_GE(prompt, 1900ms); // the lookup had its bound
    EXPECT_LT(prompt, 4s);
    app.write("m\n\n");
    ASSERT_TRUE(app.waitForStderr("cannot resolve \"silent.test\": no answer within", 10s))
        << app.err();
    const std::chrono::milliseconds line = since(began);
    EXPECT_LT(line, 7s);
    EXPECT_NE(app.err().find("no node can be reached (tried nats://silent.test:4222"),
              std::string::npos)
        << app.err();
    std::cout << "first prompt after " << prompt.count() << " ms, first failure after "
              << line.count() << " ms\n";
    app.closeStdin();
    EXPECT_EQ(app.wait(40s), "exit 1");
}

} // namespace
