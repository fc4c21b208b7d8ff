// The built program with the PostgreSQL saver as its libsaver.so, run as a child process
// against a private PostgreSQL 15 server that the whole binary shares; each test that counts
// rows has a database of its own. The rows are read back with psql.
#include "PostgresServer.h"
#include "Process.h"
#include "SilentServer.h"
#include "TestCertificates.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string postgresqlSaverPath()
{
    return POSTGRESQL_SAVER_PATH;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class PostgresqlAppTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pki = std::make_unique<TempDir>();
        certificates = std::make_unique<TestCertificates>(pki->path());
        serverDir = std::make_unique<TempDir>();
        server =
            std::make_unique<PostgresServer>(serverDir->path(), certificates->pem("server"),
                                             certificates->key("server"), certificates->pem("ca"));
    }
    static void TearDownTestSuite()
    {
        server.reset();
        serverDir.reset();
        certificates.reset();
        pki.reset();
    }

    PostgresqlAppTest()
    {
        dir.installPlugin(postgresqlSaverPath());
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        database = "t_" + std::string(test->name());
        std::replace(database.begin(), database.end(), '/', '_');
        server->createDatabase(database);
    }

    // Over the server's socket folder: no TLS needed.
    std::string socketUri(const std::string& extra = "") const
    {
        return "postgresql:///" + database + "?host=" + server->socketFolder() +
               "&port=" + std::to_string(server->port()) + "&user=postgres" + extra;
    }

    std::unique_ptr<Process> start(const std::string& uri) const
    {
        return std::make_unique<Process>(appPath(), std::vector<std::string>{uri, "Middle"},
                                         dir.path());
    }

    // The program fed input to its end; returns how it ended.
    std::string run(const std::string& uri, const std::string& input, std::string* err = nullptr)
    {
        auto app = start(uri);
        app->write(input);
        app->closeStdin();
        std::string how = app->wait(60s);
        if (err != nullptr) {
            *err = app->err();
        }
        return how;
    }

    std::string sql(const std::string& statement) const { return server->sql(database, statement); }

    std::size_t rowCount() const { return std::stoul(sql("SELECT count(*) FROM app_messages")); }

    // The messages in the order of their identifiers.
    std::vector<std::string> texts() const
    {
        return linesOf(sql("SELECT message_text FROM app_messages ORDER BY id"));
    }

    // True once the table holds count rows; false when limit passes first.
    bool waitForRows(std::size_t count, std::chrono::milliseconds limit) const
    {
        const auto deadline = Process::Clock::now() + limit;
        while (Process::Clock::now() < deadline) {
            try {
                if (rowCount() >= count) {
                    return true;
                }
            } catch (const std::runtime_error&) {
                // the table is not there yet, or the server restarts
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static std::string messages(const std::string& prefix, int count)
    {
        std::string input;
        for (int i = 0; i < count; ++i) {
            input += prefix + std::to_string(i) + "\nLow\n";
        }
        return input;
    }

    static std::vector<std::string> expected(const std::string& prefix, int count)
    {
        std::vector<std::string> lines;
        lines.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            lines.push_back(prefix + std::to_string(i));
        }
        return lines;
    }

    static std::unique_ptr<TempDir> pki;
    static std::unique_ptr<TestCertificates> certificates;
    static std::unique_ptr<TempDir> serverDir;
    static std::unique_ptr<PostgresServer> server;
    TempDir dir;
    std::string database;
};

std::unique_ptr<TempDir> PostgresqlAppTest::pki;
std::unique_ptr<TestCertificates> PostgresqlAppTest::certificates;
std::unique_ptr<TempDir> PostgresqlAppTest::serverDir;
std::unique_ptr<PostgresServer> PostgresqlAppTest::server;

// ---- Rows byte for byte ----

TEST_F(PostgresqlAppTest, RowsHoldTheExactBytesAndTextWhereItIsText)
{
    const std::string input = std::string("a\ttab\nHigh\nan \x1b[31mescape\n\nnot \xff\xfe utf-8\n"
                                          "Low\nnul \0 inside\nMiddle\n!quit\n",
                                          70);
    ASSERT_EQ(run(socketUri(), input), "exit 0");
    EXPECT_EQ(linesOf(sql("SELECT encode(message, 'hex') || ' ' || importance || ' ' || "
                          "coalesce(message_text, '-') FROM app_messages ORDER BY id")),
              (std::vector<std::string>{
                  "6109746162 High a\ttab", "616e201b5b33316d657363617065 Middle an \x1b[31mescape",
                  "6e6f7420fffe207574662d38 Low -", "6e756c200020696e73696465 Middle -"}));
    EXPECT_EQ(sql("SELECT count(DISTINCT host) || ' ' || count(DISTINCT pid) || ' ' || "
                  "bool_and(first_try <= now()) FROM app_messages"),
              "1 1 true\n");
}

// ---- Refused at the start, with a line that says why and no password in it ----

struct Refusal {
    const char* name;
    std::string uri; // after postgresql://
    const char* says;
};

TEST_F(PostgresqlAppTest, ArgumentsThatMustNotBeUsedAreRefusedAtTheStart)
{
    const std::string port = std::to_string(server->port());
    const std::vector<Refusal> cases = {
        {"password in the user part", "app:s3cret-pw@127.0.0.1:" + port + "/x", "~/.pgpass"},
        {"password in the query", "127.0.0.1:" + port + "/x?password=s3cret-pw", "PGPASSFILE"},
        {"weak sslmode off the loopback",
         "db.example:" + port + "/x?hostaddr=192.0.2.1&sslmode=require", "verify-full"},
        {"unverified name off the loopback", "db.example/x?hostaddr=192.0.2.1&sslmode=verify-ca",
         "does not check that the certificate names the host"},
        {"a spool size that is none", "127.0.0.1/x?spool=s.db&spool_max=lots", "spool_max"},
        {"table with two dots", "127.0.0.1/x?table=a.b.c", "more than one dot"},
        {"libpq's own error", "127.0.0.1/x?no_such_key=1", "no_such_key"},
    };
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        std::string err;
        const auto begun = Process::Clock::now();
        EXPECT_EQ(run("postgresql://" + refusal.uri, "never stored\n\n", &err), "exit 1");
        EXPECT_LT(since(begun), 10s);
        EXPECT_NE(err.find(refusal.says), std::string::npos) << err;
        EXPECT_EQ(err.find("s3cret-pw"), std::string::npos) << err;
    }
}

TEST_F(PostgresqlAppTest, AForeignTableOfTheSameNameIsLeftUntouched)
{
    sql("CREATE TABLE app_messages (id integer PRIMARY KEY, note text); "
        "INSERT INTO app_messages VALUES (1, 'theirs')");
    std::string err;
    EXPECT_EQ(run(socketUri(), "mine\n\n", &err), "exit 1");
    EXPECT_NE(err.find("other columns"), std::string::npos) << err;
    EXPECT_EQ(sql("SELECT id || ' ' || note FROM app_messages"), "1 theirs\n");
}

TEST_F(PostgresqlAppTest, ASchemaQualifiedTableOfAnEarlierRunIsUsedAsItIs)
{
    sql("CREATE SCHEMA \"Logs\"");
    const std::string uri = socketUri("&table=Logs.Daily%20Messages");
    ASSERT_EQ(run(uri, "first\n\n"), "exit 0");
    ASSERT_EQ(run(uri, "second\n\n"), "exit 0");
    EXPECT_EQ(sql("SELECT message_text FROM \"Logs\".\"Daily Messages\" ORDER BY id"),
              "first\nsecond\n");
}

// ---- Stored exactly once ----

TEST_F(PostgresqlAppTest, FourProgramsAtOnceStoreEveryMessageOnce)
{
    const int each = 200;
    std::vector<std::unique_ptr<Process>> apps;
    apps.reserve(4);
    for (int program = 0; program < 4; ++program) {
        apps.push_back(start(socketUri()));
    }
    for (std::size_t program = 0; program < apps.size(); ++program) {
        apps[program]->write(messages("p" + std::to_string(program) + "-", each) + "!quit\n");
        apps[program]->closeStdin();
    }
    for (auto& app : apps) {
        EXPECT_EQ(app->wait(120s), "exit 0") << app->err();
    }
    std::vector<std::string> stored = texts();
    EXPECT_EQ(stored.size(), 4U * each);
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), 4U * each);
    EXPECT_EQ(sql("SELECT count(DISTINCT pid) FROM app_messages"), "4\n");
}

TEST_F(PostgresqlAppTest, CrashRestartsDuringTheRunStoreEveryMessageOnceInOrder)
{
    const int count = 100;
    auto app = start(socketUri());
    app->write(messages("m", count) + "!quit\n");
    app->closeStdin();
    for (std::size_t rows : {20U, 45U, 70U}) {
        ASSERT_TRUE(waitForRows(rows, 60s)) << app->err();
        server->crashRestart();
    }
    EXPECT_EQ(app->wait(120s), "exit 0") << app->err();
    EXPECT_EQ(texts(), expected("m", count));
}

// ---- With a spool ----

TEST_F(PostgresqlAppTest, WithASpoolAServerDownAtTheQuitGetsTheMessagesAtTheNextRun)
{
    const std::string uri = socketUri("&spool=" + dir.file("spool.db"));
    ASSERT_EQ(run(uri, "before\n\n"), "exit 0");
    server->stop();
    std::string err;
    const std::string how = run(uri, "kept one\n\nkept two\nHigh\n", &err);
    server->start();
    ASSERT_EQ(how, "exit 0") << err;
    ASSERT_EQ(run(uri, "after\n\n"), "exit 0");
    EXPECT_EQ(texts(), (std::vector<std::string>{"before", "kept one", "kept two", "after"}));
}

// A message that waited in the spool is stored by the later run that sends it with the process
// id of the run where it was typed.
TEST_F(PostgresqlAppTest, WithASpoolARowHoldsThePidOfTheRunWhereTheMessageWasTyped)
{
    const std::string uri = socketUri("&spool=" + dir.file("spool.db"));
    server->stop();
    auto first = start(uri);
    first->write("typed early\n\n!quit\n");
    const std::string how = first->wait(60s);
    server->start();
    ASSERT_EQ(how, "exit 0") << first->err();
    auto second = start(uri);
    second->write("typed late\n\n!quit\n");
    ASSERT_EQ(second->wait(60s), "exit 0") << second->err();
    ASSERT_NE(first->id(), second->id());
    EXPECT_EQ(linesOf(sql("SELECT message_text || ' ' || pid FROM app_messages ORDER BY id")),
              (std::vector<std::string>{"typed early " + std::to_string(first->id()),
                                        "typed late " + std::to_string(second->id())}));
}

TEST_F(PostgresqlAppTest, WithASpoolKillsAndCrashRestartsStoreEverySpooledMessageOnce)
{
    const std::string uri = socketUri("&spool=" + dir.file("spool.db"));
    const int rounds = 10;
    const int each = 10;
    std::size_t before = 0;
    for (int round = 0; round < rounds; ++round) {
        auto app = start(uri);
        app->write(messages("r" + std::to_string(round) + "-", each));
        ASSERT_TRUE(waitForRows(before + 3, 30s)) << app->err();
        app->signal(SIGKILL);
        EXPECT_EQ(app->wait(10s), "signal 9");
        server->crashRestart();
        before = rowCount();
    }
    // The last run sends what the killed ones left in the spool.
    ASSERT_EQ(run(uri, "last\n\n"), "exit 0");
    const std::vector<std::string> stored = texts();
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), stored.size());
    EXPECT_GE(stored.size(), static_cast<std::size_t>(rounds * 3 + 1));
    EXPECT_EQ(stored.back(), "last");
    // In the order of their identifiers: round by round, each in the order typed.
    std::vector<std::pair<int, int>> order;
    order.reserve(stored.size());
    for (std::size_t i = 0; i + 1 < stored.size(); ++i) {
        const std::size_t dash = stored[i].find('-');
        order.emplace_back(std::stoi(stored[i].substr(1, dash - 1)),
                           std::stoi(stored[i].substr(dash + 1)));
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// ---- Verified connections ----

struct TlsCase {
    const char* name;
    const char* certificate;
    const char* host;
    const char* settings; // before sslmode and sslrootcert
    const char* says;     // empty when the connection is taken
};

TEST_F(PostgresqlAppTest, TlsVerifyFullTakesOnlyACertificateThatNamesTheHost)
{
    const std::vector<TlsCase> cases = {
        {"the name in the subjectAltName", "server", "localhost", "", ""},
        {"the address in the subjectAltName", "server", "127.0.0.1", "", ""},
        {"a wrong name", "server", "wrong.example", "hostaddr=127.0.0.1&", "does not match"},
        {"a wrong authority", "stranger", "localhost", "", "certificate verify failed"},
        {"the name in the CN alone", "cnonly", "localhost", "", "subjectAltName"},
    };
    for (const TlsCase& tls : cases) {
        SCOPED_TRACE(tls.name);
        server->useCertificate(certificates->pem(tls.certificate),
                               certificates->key(tls.certificate));
        const std::string uri = "postgresql://postgres@" + std::string(tls.host) + ":" +
                                std::to_string(server->port()) + "/" + database + "?" +
                                tls.settings +
                                "sslmode=verify-full&sslrootcert=" + certificates->pem("ca");
        std::string err;
        const std::string how = run(uri, std::string(tls.name) + "\n\n", &err);
        if (std::string(tls.says).empty()) {
            EXPECT_EQ(how, "exit 0") << err;
        } else {
            EXPECT_EQ(how, "exit 1");
            EXPECT_NE(err.find(tls.says), std::string::npos) << err;
        }
    }
    server->useCertificate(certificates->pem("server"), certificates->key("server"));
    EXPECT_EQ(texts(), (std::vector<std::string>{"the name in the subjectAltName",
                                                 "the address in the subjectAltName"}));
}

// ---- Bounded ----

TEST_F(PostgresqlAppTest, AServerThatNeverAnswersEndsTheRunWithinTheBound)
{
    const LoopbackPort port;
    const SilentServer silent(port.number());
    const auto begun = Process::Clock::now();
    std::string err;
    EXPECT_EQ(run("postgresql://postgres@127.0.0.1:" + std::to_string(port.number()) +
                      "/x?sslmode=disable",
                  "never\n\n", &err),
              "exit 1");
    const auto took = since(begun);
    EXPECT_GE(took, 2900ms); // the saver's bound of 3 s, then it gives up
    EXPECT_LT(took, 20s);
    EXPECT_NE(err.find("within the bound"), std::string::npos) << err;
}

} // namespace
