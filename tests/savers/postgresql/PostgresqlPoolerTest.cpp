// The program with the PostgreSQL saver through PgBouncer in transaction pooling mode, in
// front of a private PostgreSQL 15 with max_connections = 20, and straight to that server when
// its slots are taken.
#include "tests/savers/postgresql/ReplicatedPostgres.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// std::getline drops the line end, so psql output "a\nb\n" gives "a" and "b" with no empty string
// after them, and empty output gives no rows.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The server and the pooler are static and shared by the whole suite, while gtest builds a new
// fixture object, and so a new dir, for each test. What a test changes on the server stays for the
// next one unless SetUp or the test itself undoes it.
class PostgresqlPoolerTest : public testing::Test {
protected:
    // Where a program is missing this returns with server still null, which is what SetUp checks
    // to skip. The pooler is made last because its configuration names the server's port.
    static void SetUpTestSuite()
    {
        if (access("/usr/lib/postgresql/15/bin/initdb", X_OK) != 0 ||
            PgBouncer::program().empty()) {
            return;
        }
        serverDir = std::make_unique<TempDir>();
        server = std::make_unique<PostgresNode>(serverDir->path(), 20);
        server->initPrimary();
        // Not a superuser, so it cannot take the slots PostgreSQL keeps back for superusers (3 by
        // default), and psql as postgres still gets in when app holds the rest. Owning the
        // database lets it create tables in the public schema, which PostgreSQL 15 does not allow
        // every role.
        server->sql("postgres", "CREATE ROLE app LOGIN");
        server->sql("postgres", "CREATE DATABASE logs OWNER app");
        poolerDir = std::make_unique<TempDir>();
        // Fewer server connections than the server has for others: psql still gets in.
        pooler = std::make_unique<PgBouncer>(poolerDir->path(), "logs", server->port(), 10, 300);
    }
    static void TearDownTestSuite()
    {
        // The pooler stops before the server it connects to, and each folder goes after the
        // process that uses it.
        pooler.reset();
        poolerDir.reset();
        server.reset();
        serverDir.reset();
    }

    void SetUp() override
    {
        if (server == nullptr) {
            GTEST_SKIP() << "needs PostgreSQL 15 and pgbouncer (Debian: postgresql-15 pgbouncer)";
        }
        dir.installPlugin(POSTGRESQL_SAVER_PATH);
        // The trigger that one test puts on app_messages goes with the table.
        server->sql("logs", "DROP TABLE IF EXISTS app_messages, seen");
    }

    static std::string poolerUri(const std::string& extra = "")
    {
        return "postgresql://127.0.0.1:" + std::to_string(pooler->port()) + "/logs?user=app" +
               extra;
    }
    static std::string serverUri(const std::string& extra = "")
    {
        return "postgresql://127.0.0.1:" + std::to_string(server->port()) + "/logs?user=app" +
               extra;
    }

    std::unique_ptr<Process> start(const std::string& argument) const
    {
        return std::make_unique<Process>(appPath(), std::vector<std::string>{argument, "Middle"},
                                         dir.path());
    }

    // A message is two lines of input, its text and then Low: messages("m", 2) gives
    // "m0\nLow\nm1\nLow\n".
    static std::string messages(const std::string& prefix, int count)
    {
        std::string input;
        for (int i = 0; i < count; ++i) {
            input += prefix + std::to_string(i) + "\nLow\n";
        }
        return input;
    }

    static std::unique_ptr<TempDir> serverDir;
    static std::unique_ptr<PostgresNode> server;
    static std::unique_ptr<TempDir> poolerDir;
    static std::unique_ptr<PgBouncer> pooler;
    TempDir dir;
};

std::unique_ptr<TempDir> PostgresqlPoolerTest::serverDir;
std::unique_ptr<PostgresNode> PostgresqlPoolerTest::server;
std::unique_ptr<TempDir> PostgresqlPoolerTest::poolerDir;
std::unique_ptr<PgBouncer> PostgresqlPoolerTest::pooler;

// 100 programs with 30 messages each make 3000 rows through a pool of 10 server connections, so
// the programs have to share connections.
TEST_F(PostgresqlPoolerTest, AHundredProgramsThroughThePoolerStoreEveryRowOnce)
{
    const int programs = 100;
    const int each = 30;
    std::vector<std::unique_ptr<Process>> apps;
    apps.reserve(programs);
    for (int program = 0; program < programs; ++program) {
        apps.push_back(start(poolerUri()));
    }
    // Input starts once every program has been launched, so that they overlap. Closing stdin tells
    // a program that no more messages come.
    for (int program = 0; program < programs; ++program) {
        auto& app = apps[static_cast<std::size_t>(program)];
        app->write(messages("p" + std::to_string(program) + "-", each));
        app->closeStdin();
    }
    for (auto& app : apps) {
        EXPECT_EQ(app->wait(120s), "exit 0") << app->err();
    }
    const std::vector<std::string> stored =
        linesOf(server->sql("logs", "SELECT message_text FROM app_messages"));
    // The count alone would miss a lost row offset by a doubled one; together with the set of
    // distinct texts it shows neither happened.
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(programs * each));
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), stored.size());
    // Each program's own rows in the order typed.
    for (int program = 0; program < programs; program += 33) {
        // A sample: programs 0, 33, 66 and 99. Other programs' rows may lie between theirs, so the
        // order is checked per program.
        std::vector<std::string> own;
        own.reserve(each);
        for (int i = 0; i < each; ++i) {
            own.push_back("p" + std::to_string(program) + "-" + std::to_string(i));
        }
        EXPECT_EQ(linesOf(server->sql("logs", "SELECT message_text FROM app_messages WHERE "
                                              "message_text LIKE 'p" +
                                                  std::to_string(program) + "-%' ORDER BY id")),
                  own);
    }
}

// What a pooled server connection carries from another client (a session SET) or from the
// database's defaults never reaches the saver's commit, and the saver leaves nothing on it.
TEST_F(PostgresqlPoolerTest, EveryCommitIsSynchronousWhateverTheSharedSessionWasSetTo)
{
    // Made first, so that a trigger can see each INSERT's transaction.
    auto first = start(poolerUri());
    first->write("made\nLow\n");
    first->closeStdin();
    ASSERT_EQ(first->wait(30s), "exit 0") << first->err();
    server->sql("logs", "CREATE TABLE seen (setting text, prepared bigint)");
    server->sql("logs", "GRANT INSERT ON seen TO app");
    // The function runs inside the saver's transaction and as its role, hence the GRANT above. It
    // records the synchronous_commit in force and the number of prepared statements on that server
    // session.
    server->sql("logs",
                "CREATE FUNCTION note() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO "
                "seen VALUES (current_setting('synchronous_commit'), (SELECT count(*) FROM "
                "pg_prepared_statements)); RETURN NEW; END $$");
    server->sql("logs", "CREATE TRIGGER note BEFORE INSERT ON app_messages FOR EACH ROW "
                        "EXECUTE FUNCTION note()");
    // This default reaches sessions that start from now on; connections the pooler already holds
    // keep their value, and the SET below is for those.
    server->sql("postgres", "ALTER DATABASE logs SET synchronous_commit = off");
    // Another client of the pooler leaves a session SET on every server connection it gets.
    std::vector<std::unique_ptr<PGconn, decltype(&PQfinish)>> others;
    for (int i = 0; i < 10; ++i) {
        others.emplace_back(PQconnectdb(("host=127.0.0.1 port=" + std::to_string(pooler->port()) +
                                         " dbname=logs user=app")
                                            .c_str()),
                            &PQfinish);
        ASSERT_EQ(PQstatus(others.back().get()), CONNECTION_OK)
            << PQerrorMessage(others.back().get());
        // Outside a transaction block the SET is a transaction of its own, so the server
        // connection returns to the pool right after it, with the setting still on it.
        PQclear(PQexec(others.back().get(), "SET synchronous_commit = off"));
    }
    auto app = start(poolerUri());
    app->write(messages("m", 20));
    app->closeStdin();
    ASSERT_EQ(app->wait(60s), "exit 0") << app->err();
    // The trigger adds one row per message, so 20 messages give "on 0" 20 times: a synchronous
    // commit and no prepared statement. The message "made" is absent because it went in before the
    // trigger existed.
    EXPECT_EQ(linesOf(server->sql("logs", "SELECT setting || ' ' || prepared FROM seen")),
              std::vector<std::string>(20, "on 0"));
    server->sql("postgres", "ALTER DATABASE logs RESET synchronous_commit");
}

struct NoSlotCase {
    const char* name;
    const char* extra; // after the URI
    bool starts;
};

// Every slot of the server is taken: without a spool the program ends at the start and says
// what to do; with one it starts, and its messages go in once a slot is free.
TEST_F(PostgresqlPoolerTest, AServerWithNoSlotLeftSaysWhatToDoOrIsWaitedForWithASpool)
{
    for (const NoSlotCase& one : {NoSlotCase{"without a spool", "", false},
                                  NoSlotCase{"with a spool", "&spool=spool.db", true}}) {
        SCOPED_TRACE(one.name);
        // SetUp runs once for both cases, so the table is dropped here again.
        server->sql("logs", "DROP TABLE IF EXISTS app_messages");
        std::vector<std::unique_ptr<PGconn, decltype(&PQfinish)>> holders;
        const std::string conninfo =
            "host=127.0.0.1 port=" + std::to_string(server->port()) + " dbname=logs user=app";
        // Connects as app until the server refuses: of 20 slots with 3 kept for superusers, at
        // most 17 succeed. Popping the refused connection frees it through PQfinish. The bound of
        // 30 ends the test if no refusal comes.
        for (;;) {
            holders.emplace_back(PQconnectdb(conninfo.c_str()), &PQfinish);
            if (PQstatus(holders.back().get()) != CONNECTION_OK) {
                holders.pop_back();
                break;
            }
            ASSERT_LT(holders.size(), 30U);
        }
        auto app = start(serverUri(one.extra));
        if (!one.starts) {
            app->closeStdin();
            EXPECT_EQ(app->wait(30s), "exit 1");
            EXPECT_NE(app->err().find("no connection slot left"), std::string::npos) << app->err();
            EXPECT_NE(app->err().find("max_connections"), std::string::npos) << app->err();
            continue;
        }
        app->write("waited\nLow\n");
        // The prompt must appear while the holders still have their slots; clearing them earlier
        // would not show that the program starts without one.
        ASSERT_TRUE(app->waitForStdout("Enter message", 10s)) << app->err();
        holders.clear();
        app->closeStdin();
        EXPECT_EQ(app->wait(60s), "exit 0") << app->err();
        EXPECT_EQ(server->sql("logs", "SELECT message_text FROM app_messages"), "waited\n");
    }
}

} // namespace
