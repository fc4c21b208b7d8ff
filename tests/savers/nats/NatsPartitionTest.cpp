// The built program with the NATS saver against a three-node JetStream cluster whose nodes
// are hosts of their own in network namespaces, so that a node can be cut off from the
// program or from the other nodes (needs root, ip and nft; skipped without). The program runs
// in the client's namespace, the test's reader in an observer's that is never cut off.
#include "NetnsCluster.h"
#include "Process.h"
#include "StreamReader.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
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
        majority = std::make_unique<StreamReader>(std::vector<std::string>{cluster->url(node)});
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
        const std::int64_t before = majority->count("PART");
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
    EXPECT_LT(moved, 10s);
}

// The stream's leader, with the program on it, cut off from the other two nodes: it still
// answers the program's pings, but it has no quorum; the saver's own check moves the program.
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
    EXPECT_LT(moved, 10s);
}

} // namespace
