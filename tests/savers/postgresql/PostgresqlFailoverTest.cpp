// The program with the PostgreSQL saver against a primary and its synchronous hot standby,
// each a private PostgreSQL 15 on a loopback port of its own: the primary dies (pg_ctl stop -m
// immediate), the standby is promoted, and the old primary comes back only as the new one's
// standby, from a new base backup. The program, with a spool, is killed with SIGKILL again and
// again meanwhile. Rows are read back with psql from whichever node is the primary.
#include "tests/savers/postgresql/PostgresServer.h"
#include "tests/savers/postgresql/ReplicatedPostgres.h"
#include "tests/support/Process.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class PostgresqlFailoverTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (access("/usr/lib/postgresql/15/bin/pg_basebackup", X_OK) != 0) {
            GTEST_SKIP() << "PostgreSQL 15 is not installed (Debian: postgresql-15)";
        }
        dir.installPlugin(POSTGRESQL_SAVER_PATH);
        nodes[0] = std::make_unique<PostgresNode>(folders[0].path());
        nodes[1] = std::make_unique<PostgresNode>(folders[1].path());
        nodes[0]->initPrimary();
        nodes[0]->sql("postgres", "CREATE DATABASE logs");
        // Before the base backup, which copies it: the standby, once promoted, waits for a
        // synchronous standby of its own too.
        nodes[0]->requireSynchronousStandby();
        nodes[1]->becomeStandbyOf(*nodes[0]);
        if (!nodes[0]->waitForSynchronousStandby(30000)) {
            FAIL() << "the standby never streamed as a synchronous one";
        }
    }

    // Both hosts, the standby's too: libpq takes the one that is read-write.
    std::string uri(const std::string& extra = "") const
    {
        return "postgresql://127.0.0.1:" + std::to_string(nodes[0]->port()) +
               ",127.0.0.1:" + std::to_string(nodes[1]->port()) +
               "/logs?user=postgres&target_session_attrs=read-write" + extra;
    }

    std::unique_ptr<Process> start(const std::string& argument) const
    {
        return std::make_unique<Process>(appPath(), std::vector<std::string>{argument, "Middle"},
                                         dir.path());
    }

    PostgresNode& primary() const { return *nodes[static_cast<std::size_t>(current)]; }
    PostgresNode& standby() const { return *nodes[static_cast<std::size_t>(1 - current)]; }

    static std::size_t rowCount(const PostgresNode& node)
    {
        return std::stoul(node.sql("logs", "SELECT count(*) FROM app_messages"));
    }

    // True once node's table holds count rows, by limit.
    static bool waitForRows(const PostgresNode& node, std::size_t count,
                            std::chrono::milliseconds limit)
    {
        const auto deadline = Process::Clock::now() + limit;
        while (Process::Clock::now() < deadline) {
            try {
                if (rowCount(node) >= count) {
                    return true;
                }
            } catch (const std::runtime_error&) {
                // no table yet, or the node is between roles
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // What the program's spool holds, waiting to be sent; empty where it cannot be read now.
    std::vector<std::string> spooled() const
    {
        Process sqlite(programPath("sqlite3"),
                       {dir.file("spool.db"), "SELECT CAST(message AS TEXT) FROM waiting"},
                       dir.path());
        sqlite.closeStdin();
        if (sqlite.wait(30s) != "exit 0") {
            return {};
        }
        return linesOf(sqlite.out());
    }

    // True once the spool holds count messages, by limit.
    bool waitForSpooled(std::size_t count, std::chrono::milliseconds limit) const
    {
        const auto deadline = Process::Clock::now() + limit;
        while (Process::Clock::now() < deadline) {
            if (spooled().size() >= count) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The primary dies, the standby takes over, and the old primary is made its standby.
    // Returns the time from the death to the first row on the new primary, while app runs.
    std::chrono::milliseconds failOver(std::size_t rowsBefore)
    {
        primary().kill();
        const auto died = Process::Clock::now();
        standby().promote();
        current = 1 - current;
        // Its commits wait for a synchronous standby: none is there until the rebuild, so a
        // first row within the bound is what a promote and the saver's reconnection give.
        std::thread rebuild([this] {
            std::this_thread::sleep_for(200ms);
            standby().becomeStandbyOf(primary());
        });
        const bool stored = waitForRows(primary(), rowsBefore + 1, 60s);
        const auto taken = since(died);
        rebuild.join();
        EXPECT_TRUE(stored) << "no row on the new primary";
        EXPECT_TRUE(primary().waitForSynchronousStandby(30000));
        return taken;
    }

    TempDir dir;
    std::array<TempDir, 2> folders;
    std::array<std::unique_ptr<PostgresNode>, 2> nodes;
    int current = 0; // which node is the primary
};

TEST_F(PostgresqlFailoverTest, KillsAcrossFailoversBackAndForthStoreEverySpooledMessageOnceInOrder)
{
    const std::string argument = uri("&spool=" + dir.file("spool.db"));
    const int rounds = 21;
    const int each = 12;
    const std::set<int> failoverRounds{4, 11, 18};
    std::set<std::string> mustBeStored; // seen stored, or seen in the spool
    std::vector<std::chrono::milliseconds> takeovers;
    std::size_t leftInSpool = 0; // by the killed runs, for the next to send
    std::size_t before = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Without its synchronous standby the primary's commits wait: the saver's bound ends
        // each, the message may be stored, and what comes after piles up in the spool, where
        // the kill finds it.
        const bool standbyDown = round % 3 == 1 && failoverRounds.count(round) == 0;
        if (standbyDown) {
            standby().kill();
        }
        auto app = start(argument);
        for (int i = 0; i < each; ++i) {
            app->write("r" + std::to_string(round) + "-" + std::to_string(i) + "\nLow\n");
            std::this_thread::sleep_for(5ms); // a steady pace, so that the kill falls mid-way
            if (i == each / 2 && failoverRounds.count(round) != 0) {
                ASSERT_TRUE(waitForRows(primary(), before + 1, 30s)) << app->err();
                takeovers.push_back(failOver(rowCount(primary())));
            }
        }
        if (standbyDown) {
            ASSERT_TRUE(waitForSpooled(4, 30s)) << app->err();
        } else {
            ASSERT_TRUE(waitForRows(primary(), before + 3, 30s)) << app->err();
        }
        app->signal(SIGKILL);
        EXPECT_EQ(app->wait(10s), "signal 9");
        if (standbyDown) {
            standby().start();
            ASSERT_TRUE(primary().waitForSynchronousStandby(30000));
        }
        for (const std::string& text : spooled()) {
            mustBeStored.insert(text);
            ++leftInSpool;
        }
        for (const std::string& text :
             linesOf(primary().sql("logs", "SELECT message_text FROM app_messages"))) {
            mustBeStored.insert(text);
        }
        before = rowCount(primary());
    }
    // The last run sends what the killed ones left in the spool.
    auto last = start(argument);
    last->write("last\nLow\n");
    last->closeStdin();
    ASSERT_EQ(last->wait(60s), "exit 0") << last->err();
    mustBeStored.insert("last");

    const std::vector<std::string> stored =
        linesOf(primary().sql("logs", "SELECT message_text FROM app_messages ORDER BY id"));
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), stored.size())
        << "a message stored twice";
    for (const std::string& text : mustBeStored) {
        EXPECT_NE(std::find(stored.begin(), stored.end(), text), stored.end())
            << text << " was spooled or stored, and is not on the surviving primary";
    }
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back(), "last");
    // In the order of their identifiers: round by round, each in the order typed.
    std::vector<std::pair<int, int>> order;
    for (std::size_t i = 0; i + 1 < stored.size(); ++i) {
        const std::size_t dash = stored[i].find('-');
        order.emplace_back(std::stoi(stored[i].substr(1, dash - 1)),
                           std::stoi(stored[i].substr(dash + 1)));
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // The other node holds the same rows: every commit was synchronous.
    ASSERT_TRUE(primary().waitForSynchronousStandby(30000));
    EXPECT_EQ(linesOf(standby().sql("logs", "SELECT message_text FROM app_messages ORDER BY id")),
              stored);
    std::printf("%zu rows stored, %zu of them left in a spool by a killed run\n", stored.size(),
                leftInSpool);
    ASSERT_EQ(takeovers.size(), failoverRounds.size());
    for (const auto taken : takeovers) {
        std::printf("from the primary's death to the first row on the new one: %lld ms\n",
                    static_cast<long long>(taken.count()));
        EXPECT_LT(taken, 30s);
    }
}

// A session that is read-only (a standby listed alone, or a primary made read-only under a
// connection the saver holds) stores nothing: the saver gives that connection up at once and
// goes to the host that takes writes, without a row lost or stored twice.
TEST_F(PostgresqlFailoverTest, APrimaryMadeReadOnlyUnderTheConnectionIsLeftForTheHostThatWrites)
{
    auto app = start(uri());
    app->write("before\nLow\n");
    ASSERT_TRUE(waitForRows(primary(), 1, 30s)) << app->err();
    // The primary stays up, but refuses writes from now on.
    primary().sql("postgres", "ALTER SYSTEM SET default_transaction_read_only = on");
    primary().sql("postgres", "SELECT pg_reload_conf()");
    // The standby becomes a primary beside it, with no standby to wait for.
    standby().promote();
    standby().sql("postgres", "ALTER SYSTEM SET synchronous_standby_names = ''");
    standby().sql("postgres", "SELECT pg_reload_conf()");
    const auto begun = Process::Clock::now();
    app->write("after\nLow\n");
    ASSERT_TRUE(waitForRows(standby(), 2, 30s)) << app->err();
    EXPECT_LT(since(begun), 3s) << "the message waited for a retry instead of another host";
    app->closeStdin();
    EXPECT_EQ(app->wait(30s), "exit 0") << app->err();
    // Given up at once, not failed and retried: the program never showed the refusal.
    EXPECT_EQ(app->err().find("read-only transaction"), std::string::npos) << app->err();
    EXPECT_EQ(linesOf(standby().sql("logs", "SELECT message_text FROM app_messages ORDER BY id")),
              (std::vector<std::string>{"before", "after"}));
}

} // namespace
