// The built program with the PostgreSQL saver as its libsaver.so, run as a child process
// against a private PostgreSQL 15 server that the whole binary shares; each test that counts
// rows has a database of its own. The rows are read back with psql.
#include "include/app/ISaver.h"
#include "kit/Fd.h"
#include "kit/MessageId.h"
#include "kit/saver/Message.h"
#include "savers/postgresql/Argument.h"
#include "savers/postgresql/MessageStore.h"
#include "tests/savers/postgresql/PostgresServer.h"
#include "tests/support/DialogueText.h"
#include "tests/support/Process.h"
#include "tests/support/SilentServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TmuxPane.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The path is a macro that the build has to define as a string literal.
std::string postgresqlSaverPath()
{
    return POSTGRESQL_SAVER_PATH;
}

// A final newline adds no empty line: psql's "a\nb\n" gives two entries, and empty output gives
// none.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// One server and one set of certificates serve the whole suite, while each test has a folder and a
// database of its own. A test that stops the server or changes its certificate must put that back,
// or the tests after it fail.
class PostgresqlAppTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Each step needs the one before: the certificates are written into pki, and the server
        // copies them into serverDir.
        pki = std::make_unique<TempDir>();
        certificates = std::make_unique<TestCertificates>(pki->path());
        serverDir = std::make_unique<TempDir>();
        server =
            std::make_unique<PostgresServer>(serverDir->path(), certificates->pem("server"),
                                             certificates->key("server"), certificates->pem("ca"));
    }
    static void TearDownTestSuite()
    {
        // The reverse of the making: the server has to stop while its folder still exists.
        server.reset();
        serverDir.reset();
        certificates.reset();
        pki.reset();
    }

    // Puts the saver into the test's folder, which is also the working directory of the programs
    // started, and makes the database named after the test.
    PostgresqlAppTest()
    {
        dir.installPlugin(postgresqlSaverPath());
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        // PostgreSQL cuts names after 63 bytes. A longer test name still connects, since the name
        // is cut alike on both sides, but two tests that share their first 61 characters would
        // want the same database.
        database = "t_" + std::string(test->name());
        // The name of a parameterised test holds slashes, which would end the database part of the
        // URI.
        std::replace(database.begin(), database.end(), '/', '_');
        server->createDatabase(database);
    }

    // Over the server's socket folder: no TLS needed.
    std::string socketUri(const std::string& extra = "") const
    {
        // The folder and the database go in without percent-encoding, so neither may hold a
        // character with a meaning in a URI. extra continues the query and must begin with "&".
        return "postgresql:///" + database + "?host=" + server->socketFolder() +
               "&port=" + std::to_string(server->port()) + "&user=postgres" + extra;
    }

    // prefix: words before the program (env NAME=VALUE..., ip netns exec NAME).
    std::unique_ptr<Process> start(const std::string& uri,
                                   const std::vector<std::string>& prefix = {}) const
    {
        // The first word becomes the program and the rest its arguments. With the prefix
        // {"/usr/bin/env", "PGPASSFILE=f"} env is started with PGPASSFILE=f, the program, the URI
        // and Middle; with no prefix the program itself is started.
        std::vector<std::string> words = prefix;
        words.insert(words.end(), {appPath(), uri, "Middle"});
        const std::string program = words.front();
        words.erase(words.begin());
        return std::make_unique<Process>(program, words, dir.path());
    }

    // The program fed input to its end; returns how it ended.
    std::string run(const std::string& uri, const std::string& input, std::string* err = nullptr,
                    const std::vector<std::string>& prefix = {})
    {
        // Closing standard input tells the program that no more comes, so it ends even without a
        // !quit. The result is text such as "exit 0" or "signal 9", and err is filled once the
        // program has ended.
        auto app = start(uri, prefix);
        app->write(input);
        app->closeStdin();
        std::string how = app->wait(60s);
        if (err != nullptr) {
            *err = app->err();
        }
        return how;
    }

    std::string sql(const std::string& statement) const { return server->sql(database, statement); }

    // Throws std::runtime_error while the table does not exist or the server is down; waitForRows
    // relies on that.
    std::size_t rowCount() const { return std::stoul(sql("SELECT count(*) FROM app_messages")); }

    // The messages in the order of their identifiers.
    std::vector<std::string> texts() const
    {
        // Ordering by id stands for the order of typing, which the tests compare with. A message
        // that is not text has no message_text and comes out as an empty line.
        return linesOf(sql("SELECT message_text FROM app_messages ORDER BY id"));
    }

    // True once the table holds count rows; false when limit passes first.
    bool waitForRows(std::size_t count, std::chrono::milliseconds limit) const
    {
        // Each look runs a psql of its own, so the number of rows can pass count before this
        // returns. Callers may rely on "at least count", not on an exact number.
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

    // Two lines for each message, its text and its importance: messages("m", 2) is
    // "m0\nLow\nm1\nLow\n". There is no !quit at the end, so the caller decides how the run ends.
    static std::string messages(const std::string& prefix, int count)
    {
        std::string input;
        for (int i = 0; i < count; ++i) {
            input += prefix + std::to_string(i) + "\nLow\n";
        }
        return input;
    }

    // The texts that messages() with the same arguments should leave in the table, in order.
    static std::vector<std::string> expected(const std::string& prefix, int count)
    {
        std::vector<std::string> lines;
        lines.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            lines.push_back(prefix + std::to_string(i));
        }
        return lines;
    }

    // Static because the suite's set-up makes them before the first test object exists; the
    // definitions follow the class.
    static std::unique_ptr<TempDir> pki;
    static std::unique_ptr<TestCertificates> certificates;
    static std::unique_ptr<TempDir> serverDir;
    static std::unique_ptr<PostgresServer> server;
    // The working directory of the programs, so a relative spool path ends up in here.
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
    // The length 70 is given because the text holds a NUL, at which a plain literal would end; it
    // must be counted again when the text changes. The empty line after the escape message takes
    // the default importance, Middle.
    const std::string input = std::string("a\ttab\nHigh\nan \x1b[31mescape\n\nnot \xff\xfe utf-8\n"
                                          "Low\nnul \0 inside\nMiddle\n!quit\n",
                                          70);
    ASSERT_EQ(run(socketUri(), input), "exit 0");
    // The bytes are compared in hex, so nothing on the way can alter them. The two messages that
    // PostgreSQL cannot hold as UTF-8 text, one with \xff\xfe and one with a NUL, have a null
    // message_text, shown as "-".
    EXPECT_EQ(linesOf(sql("SELECT encode(message, 'hex') || ' ' || importance || ' ' || "
                          "coalesce(message_text, '-') FROM app_messages ORDER BY id")),
              (std::vector<std::string>{
                  "6109746162 High a\ttab", "616e201b5b33316d657363617065 Middle an \x1b[31mescape",
                  "6e6f7420fffe207574662d38 Low -", "6e756c200020696e73696465 Middle -"}));
    // One run gives one host and one pid for all four rows, and no first_try lies in the future.
    EXPECT_EQ(sql("SELECT count(DISTINCT host) || ' ' || count(DISTINCT pid) || ' ' || "
                  "bool_and(first_try <= now()) FROM app_messages"),
              "1 1 true\n");
}

// ---- Refused at the start, with a line that says why and no password in it ----

struct Refusal {
    // Shown by SCOPED_TRACE when the case fails.
    const char* name;
    std::string uri; // after postgresql://, or the keywords
    // A part of standard error that shows the refusal came for this reason and not another.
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
        {"a loopback name with an address off it", "127.0.0.1/x?hostaddr=192.0.2.7&sslmode=disable",
         "to 127.0.0.1 (192.0.2.7, port 5432), which is not on the loopback"},
        {"a key that libpq decodes to password", "127.0.0.1/x?pass%77ord=s3cret-pw", "~/.pgpass"},
        {"a password that libpq finds past the ?", "app:s3cret-pw?x=1@127.0.0.1/x", "~/.pgpass"},
    };
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        std::string err;
        const auto begun = Process::Clock::now();
        EXPECT_EQ(run("postgresql://" + refusal.uri, "never stored\n\n", &err), "exit 1");
        // Measured because a program that went on trying to connect would also fail in the end,
        // but late.
        EXPECT_LT(since(begun), 10s);
        EXPECT_NE(err.find(refusal.says), std::string::npos) << err;
        // The cases with a password all use the same one, so this single search covers every
        // message, libpq's own included.
        EXPECT_EQ(err.find("s3cret-pw"), std::string::npos) << err;
    }
}

// psql's keyword form: the saver's own keys never reach libpq, which would refuse them, and
// the URI's rules hold for the keywords libpq takes.
TEST_F(PostgresqlAppTest, PsqlsKeywordFormStoresAsTheUriDoesUnderTheSameRules)
{
    // Mixes libpq's keys with the saver's table and spool. The database name is quoted as psql
    // allows, and the spool path is relative to the test's folder.
    const std::string keywords =
        "host=" + server->socketFolder() + " port=" + std::to_string(server->port()) +
        " user=postgres dbname='" + database + "' table=kw.rows spool=spool.db";
    sql("CREATE SCHEMA kw");
    std::string err;
    ASSERT_EQ(run(keywords, "one\nHigh\ntwo\n\n!quit\n", &err), "exit 0") << err;
    // The second message had an empty importance line, so it is stored with the default, Middle.
    EXPECT_EQ(sql("SELECT message_text || ' ' || importance FROM kw.rows ORDER BY id"),
              "one High\ntwo Middle\n");
    // Shows that the spool setting was taken out of the keywords and acted on, not just dropped.
    EXPECT_TRUE(std::filesystem::exists(dir.file("spool.db")));

    const std::string port = std::to_string(server->port());
    const std::vector<Refusal> cases = {
        {"a password", "host=127.0.0.1 port=" + port + " dbname=x password=s3cret-pw", "~/.pgpass"},
        {"weak sslmode off the loopback",
         "host=db.example hostaddr=192.0.2.1 dbname=x sslmode=require", "verify-full"},
        {"a service file's password", "service=none_such dbname=x sslpassword=s3cret-pw",
         "service file"},
        {"libpq's own error", "host=127.0.0.1 dbname=x no_such_key=1", "no_such_key"},
    };
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        const auto begun = Process::Clock::now();
        EXPECT_EQ(run(refusal.uri, "never stored\n\n", &err), "exit 1");
        EXPECT_LT(since(begun), 10s);
        EXPECT_NE(err.find(refusal.says), std::string::npos) << err;
        EXPECT_EQ(err.find("s3cret-pw"), std::string::npos) << err;
    }
}

TEST_F(PostgresqlAppTest, AForeignTableOfTheSameNameIsLeftUntouched)
{
    // The table has the saver's name but not its columns, so the program can neither use it nor
    // create its own.
    sql("CREATE TABLE app_messages (id integer PRIMARY KEY, note text); "
        "INSERT INTO app_messages VALUES (1, 'theirs')");
    std::string err;
    EXPECT_EQ(run(socketUri(), "mine\n\n", &err), "exit 1");
    EXPECT_NE(err.find("other columns"), std::string::npos) << err;
    // The foreign row is still there and no other has joined it.
    EXPECT_EQ(sql("SELECT id || ' ' || note FROM app_messages"), "1 theirs\n");
}

TEST_F(PostgresqlAppTest, ASchemaQualifiedTableOfAnEarlierRunIsUsedAsItIs)
{
    // Capitals and a space make both names depend on quoting: unquoted, PostgreSQL would fold Logs
    // to logs. In the argument the dot parts schema from table and %20 stands for the space.
    sql("CREATE SCHEMA \"Logs\"");
    const std::string uri = socketUri("&table=Logs.Daily%20Messages");
    // The first run finds no such table and the second finds the one from the first, so both ways
    // of starting are covered.
    ASSERT_EQ(run(uri, "first\n\n"), "exit 0");
    ASSERT_EQ(run(uri, "second\n\n"), "exit 0");
    EXPECT_EQ(sql("SELECT message_text FROM \"Logs\".\"Daily Messages\" ORDER BY id"),
              "first\nsecond\n");
}

// ---- Stored exactly once ----

TEST_F(PostgresqlAppTest, FourProgramsAtOnceStoreEveryMessageOnce)
{
    // Four programs with 200 messages each make 800 rows.
    const int each = 200;
    std::vector<std::unique_ptr<Process>> apps;
    apps.reserve(4);
    // All four are started before any gets input, so they may meet while the table is still
    // missing.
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
    // 800 rows in all and 800 different texts together mean that none is missing and none is there
    // twice.
    std::vector<std::string> stored = texts();
    EXPECT_EQ(stored.size(), 4U * each);
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), 4U * each);
    // Each program has stored rows under its own process id.
    EXPECT_EQ(sql("SELECT count(DISTINCT pid) FROM app_messages"), "4\n");
}

TEST_F(PostgresqlAppTest, CrashRestartsDuringTheRunStoreEveryMessageOnceInOrder)
{
    // All the input is handed over at once, so the crashes below meet a program that still has
    // messages to store. The thresholds 20, 45 and 70 stay well under 100 to leave work after each
    // crash.
    const int count = 100;
    auto app = start(socketUri());
    app->write(messages("m", count) + "!quit\n");
    app->closeStdin();
    for (std::size_t rows : {20U, 45U, 70U}) {
        ASSERT_TRUE(waitForRows(rows, 60s)) << app->err();
        server->crashRestart();
    }
    EXPECT_EQ(app->wait(120s), "exit 0") << app->err();
    // Compares the whole list, so a lost, a doubled and a misplaced message each fail here.
    EXPECT_EQ(texts(), expected("m", count));
    // The server's "terminating connection due to immediate shutdown" comes through the saver.
    for (const std::string& line : linesOf(app->err())) {
        // rfind with position 0 looks at the start of the line alone: a warning must carry the
        // saver's prefix from its first character.
        if (line.find("WARNING") != std::string::npos) {
            EXPECT_EQ(line.rfind("PostgreSQL saver: the server says: WARNING:", 0), 0U) << line;
        }
    }
}

// ---- With a spool ----

TEST_F(PostgresqlAppTest, WithASpoolAServerDownAtTheQuitGetsTheMessagesAtTheNextRun)
{
    // The same spool file is named in all three runs; that is how the last one can find what the
    // second left.
    const std::string uri = socketUri("&spool=" + dir.file("spool.db"));
    ASSERT_EQ(run(uri, "before\n\n"), "exit 0");
    server->stop();
    std::string err;
    const std::string how = run(uri, "kept one\n\nkept two\nHigh\n", &err);
    // Started again before the assertion, because a failed ASSERT leaves the test at once and
    // would leave the shared server down.
    server->start();
    ASSERT_EQ(how, "exit 0") << err;
    ASSERT_EQ(run(uri, "after\n\n"), "exit 0");
    // The two messages typed while the server was down come before "after", although the same run
    // sends them all.
    EXPECT_EQ(texts(), (std::vector<std::string>{"before", "kept one", "kept two", "after"}));
}

// A message that waited in the spool is stored by the later run that sends it with the process
// id of the run where it was typed.
TEST_F(PostgresqlAppTest, WithASpoolARowHoldsThePidOfTheRunWhereTheMessageWasTyped)
{
    const std::string uri = socketUri("&spool=" + dir.file("spool.db"));
    // The server is down for the whole first run, so its message can reach the table through the
    // second run alone.
    server->stop();
    auto first = start(uri);
    first->write("typed early\n\n!quit\n");
    const std::string how = first->wait(60s);
    server->start();
    ASSERT_EQ(how, "exit 0") << first->err();
    auto second = start(uri);
    second->write("typed late\n\n!quit\n");
    ASSERT_EQ(second->wait(60s), "exit 0") << second->err();
    // With equal ids the comparison below would prove nothing.
    ASSERT_NE(first->id(), second->id());
    EXPECT_EQ(linesOf(sql("SELECT message_text || ' ' || pid FROM app_messages ORDER BY id")),
              (std::vector<std::string>{"typed early " + std::to_string(first->id()),
                                        "typed late " + std::to_string(second->id())}));
}

TEST_F(PostgresqlAppTest, WithASpoolKillsAndCrashRestartsStoreEverySpooledMessageOnce)
{
    // In each of the ten rounds a program is killed in the middle of its work and the server
    // crashed after it. Messages can then be in the spool, in the table or in both, and must still
    // end up stored once.
    const std::string uri = socketUri("&spool=" + dir.file("spool.db"));
    const int rounds = 10;
    const int each = 10;
    std::size_t before = 0;
    for (int round = 0; round < rounds; ++round) {
        auto app = start(uri);
        // Standard input stays open and no !quit is sent, so the program is still running when the
        // signal comes.
        app->write(messages("r" + std::to_string(round) + "-", each));
        // At least three new rows a round. They may include messages that earlier rounds left in
        // the spool.
        ASSERT_TRUE(waitForRows(before + 3, 30s)) << app->err();
        app->signal(SIGKILL);
        EXPECT_EQ(app->wait(10s), "signal 9");
        server->crashRestart();
        // Counted after the crash, as more rows may have been committed between the wait and the
        // kill.
        before = rowCount();
    }
    // The last run sends what the killed ones left in the spool.
    ASSERT_EQ(run(uri, "last\n\n"), "exit 0");
    const std::vector<std::string> stored = texts();
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), stored.size());
    // Ten rounds of at least three rows and the last message make 31. The full 101 cannot be
    // demanded: a program may be killed before it has taken in all its input.
    EXPECT_GE(stored.size(), static_cast<std::size_t>(rounds * 3 + 1));
    EXPECT_EQ(stored.back(), "last");
    // In the order of their identifiers: round by round, each in the order typed.
    std::vector<std::pair<int, int>> order;
    order.reserve(stored.size());
    // Stops one short of the end, as "last" has no number. From "r3-7" the dash is at 2, which
    // gives round 3 and message 7; pairs compare by round first, then by message.
    for (std::size_t i = 0; i + 1 < stored.size(); ++i) {
        const std::size_t dash = stored[i].find('-');
        order.emplace_back(std::stoi(stored[i].substr(1, dash - 1)),
                           std::stoi(stored[i].substr(dash + 1)));
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// ---- Verified connections ----

struct TlsCase {
    // Also the message that is typed, so the table shows which cases got through.
    const char* name;
    // The name under which the test's certificates are kept, for the one the server presents.
    const char* certificate;
    // The host in the URI, which the certificate has to name.
    const char* host;
    const char* settings; // before sslmode and sslrootcert
    const char* says;     // empty when the connection is taken
};

// The server changes its certificate from case to case while the client trusts the same authority
// throughout. The program may store its message in the first two cases and must be refused in the
// others.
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
        // The case's settings come first and end in "&" when there are any. For the wrong name,
        // hostaddr gives the address to connect to, so wrong.example is never looked up and serves
        // for the check alone.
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
    // The server is shared, so the tests after this one need its usual certificate back.
    server->useCertificate(certificates->pem("server"), certificates->key("server"));
    // Two rows, from the two accepted cases, show that no refused run stored its message.
    EXPECT_EQ(texts(), (std::vector<std::string>{"the name in the subjectAltName",
                                                 "the address in the subjectAltName"}));
}

// ---- Outside text on standard error ----

void writeFile(const std::string& path, const std::string& text, mode_t mode)
{
    // The temporary stream is closed at the end of this statement, so the text is written before
    // the mode changes. The mode matters to libpq, which ignores a password file open to group or
    // others.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// Counts every place where part begins, overlapping ones too, as the search goes on one character
// further. part must not be empty.
std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// libpq's verify-full takes the CN alone and would answer the server's password request before
// the saver saw the certificate: the refusal must come before the startup packet.
TEST_F(PostgresqlAppTest, ACertificateWithTheNameInItsCnAloneGetsNoPassword)
{
    server->useCertificate(certificates->pem("cnonly"), certificates->key("cnonly"));
    std::string passwords;
    // One line for each role in libpq's format host:port:database:user:password, with * for any.
    // The password file thus has the right answer for both ways of asking.
    for (const PasswordRole& role : PostgresServer::passwordRoles) {
        passwords +=
            std::string("*:*:*:") + role.name + ":" + PostgresServer::passwordOf(role) + "\n";
    }
    writeFile(dir.file("pgpass"), passwords, 0600);
    const std::vector<std::string> withPasswords{"/usr/bin/env",
                                                 "PGPASSFILE=" + dir.file("pgpass")};
    for (const PasswordRole& role : PostgresServer::passwordRoles) {
        SCOPED_TRACE(role.method);
        const std::string uri = "postgresql://" + std::string(role.name) +
                                "@localhost:" + std::to_string(server->port()) + "/" + database +
                                "?sslmode=verify-full&sslrootcert=" + certificates->pem("ca");
        // The server logs this line once a role has got in. The closing space keeps a longer role
        // name with the same beginning from matching.
        const std::string authorized =
            "connection authorized: user=" + std::string(role.name) + " ";
        // The fixture holds: libpq alone, as psql, takes the certificate and gives the password.
        {
            std::vector<std::string> words = withPasswords;
            // The same URI and password file as the program gets below, so the saver's own check
            // is the one difference between the two.
            words.insert(words.end(),
                         {"/usr/lib/postgresql/15/bin/psql", uri, "-XAtqc", "SELECT 1"});
            Process psql(words.front(), {words.begin() + 1, words.end()}, dir.path());
            psql.closeStdin();
            ASSERT_EQ(psql.wait(30s), "exit 0") << psql.err();
        }
        // The psql run above must have left at least one line. Without it the comparison at the
        // end would hold even if the log never named a role.
        const std::size_t before = countOf(server->log(), authorized);
        ASSERT_GT(before, 0U) << server->log();
        // With a spool the refusal is still one at the start, not a server to try again.
        for (const std::string& spool : {std::string(), "&spool=" + dir.file(role.name)}) {
            SCOPED_TRACE(spool);
            std::string err;
            // The password file is at hand in this run as well, so a missing password cannot be
            // the cause of the refusal; the text checked next names the real one.
            EXPECT_EQ(run(uri + spool, "never stored\n\n", &err, withPasswords), "exit 1");
            EXPECT_NE(err.find("subjectAltName"), std::string::npos) << err;
        }
        // Authorized once more would mean the password (or the SCRAM proof) went over.
        EXPECT_EQ(countOf(server->log(), authorized), before) << server->log();
    }
    server->useCertificate(certificates->pem("server"), certificates->key("server"));
}

TEST_F(PostgresqlAppTest, ServerNoticesAndThePasswordFilesModeAreShownEscapedWithTheSaversPrefix)
{
    // The table must exist before a trigger can be put on it, so a first run makes it.
    ASSERT_EQ(run(socketUri(), "makes the table\n\n"), "exit 0");
    // The trigger raises its notice at each INSERT and lets the row through. The doubled
    // backslashes reach PostgreSQL as \x1b and \r in an E string, so the notice carries a real ESC
    // and a real carriage return.
    sql("CREATE FUNCTION noisy() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "RAISE NOTICE 'evil %', E'\\x1b[31mRED\\rforged line: saved'; RETURN NEW; END $$; "
        "CREATE TRIGGER noisy BEFORE INSERT ON app_messages FOR EACH ROW EXECUTE FUNCTION noisy()");
    // libpq itself would print "WARNING: password file ... has group or world access".
    const std::string passwords = dir.file("pgpass");
    // Mode 0644 is what makes libpq ignore the file. The connection over the socket folder needs
    // no password, so the run still succeeds.
    writeFile(passwords, "*:*:*:*:unused\n", 0644);
    std::string err;
    ASSERT_EQ(run(socketUri(), "noisy\n\n", &err, {"/usr/bin/env", "PGPASSFILE=" + passwords}),
              "exit 0")
        << err;
    const std::vector<std::string> lines = linesOf(err);
    // Searched as a whole line: prefix, notice and escaped bytes must stand on one line with
    // nothing before or after. The two spaces after "NOTICE:" are PostgreSQL's own.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "PostgreSQL saver: the server says: NOTICE:  evil "
                        "\\x1b[31mRED\\x0dforged line: saved"),
              lines.end())
        << err;
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "PostgreSQL saver: the password file \"" + passwords +
                            "\" is not read: it has group or world access; chmod 600 it"),
              lines.end())
        << err;
    // Neither raw byte may appear anywhere on standard error, not just in the notice's line.
    EXPECT_EQ(err.find_first_of("\x1b\r"), std::string::npos) << err;
    // libpq's own warning about the password file must not come through beside the saver's line.
    EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
    EXPECT_EQ(texts(), (std::vector<std::string>{"makes the table", "noisy"}));
}

// At a terminal the notice is a line of its own above the prompt, escaped: its ESC turns
// nothing red and its CR forges no line.
TEST_F(PostgresqlAppTest, ServerNoticesAtATerminalAreALineOfTheirOwnEscaped)
{
    if (!TmuxPane::installed()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    // Only the program can put a line above the prompt: it does for a plug-in it hands its
    // news channel, which its loader looks up by this name.
    if (readFile(appPath()).find("BuildSaverWithNews") == std::string::npos) {
        GTEST_SKIP() << "this program hands plug-ins no news channel";
    }
    // Run without a terminal, just to create the table that the trigger needs.
    ASSERT_EQ(run(socketUri(), "makes the table\n\n"), "exit 0");
    sql("CREATE FUNCTION noisy() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "RAISE NOTICE 'evil %', E'\\x1b[31mRED\\rforged line: saved'; RETURN NEW; END $$; "
        "CREATE TRIGGER noisy BEFORE INSERT ON app_messages FOR EACH ROW EXECUTE FUNCTION noisy()");
    // The program and its URI pass through a shell here, hence the quoting; the URI holds "&".
    const TmuxPane pane(dir, quoted(appPath()) + " " + quoted(socketUri()) + " Middle");
    pane.answer({typed("noisy")}, importancePrompt("Middle"), 0);
    pane.answer({}, messagePrompt, 1);
    // The notice arrives with the server's answer to the INSERT, at no fixed moment, so the screen
    // is watched until it shows.
    const std::string shown = pane.waitFor(
        [](const std::string& screen) {
            return screen.find("the server says") != std::string::npos;
        },
        "the notice");
    const std::vector<std::string> rows = rowsOf(shown);
    // Looks at each row of the screen by itself, so a notice broken over two rows or split by a
    // real carriage return would not be found.
    EXPECT_NE(std::find_if(rows.begin(), rows.end(),
                           [](const std::string& row) {
                               return trimmed(row).find(
                                          "PostgreSQL saver: the server says: NOTICE:  evil "
                                          "\\x1b[31mRED\\x0dforged line: saved") !=
                                      std::string::npos;
                           }),
              rows.end())
        << shown;
    // After the notice the prompt is the last row again. It is compared without its final
    // character.
    EXPECT_EQ(lastRow(pane.screen()), messagePrompt.substr(0, messagePrompt.size() - 1)) << shown;
    pane.press({typed("!quit"), key("Enter")});
    EXPECT_EQ(pane.waitForEnd(), 0) << pane.screen();
}

// ---- A password only where the connection is verified ----

TEST_F(PostgresqlAppTest, AnEncryptedClientKeyIsRefusedNotAskedAbout)
{
    // Makes a client certificate whose key is encrypted, valid for one day, so that libpq would
    // need a pass phrase to use it.
    const std::string key = dir.file("client.key");
    const std::string certificate = dir.file("client.pem");
    Process openssl(programPath("openssl"),
                    {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-keyout", key, "-out", certificate, "-subj", "/CN=app", "-days", "1",
                     "-passout", "pass:key-secret"},
                    dir.path());
    openssl.closeStdin();
    ASSERT_EQ(openssl.wait(30s), "exit 0") << openssl.err();
    // libpq refuses a client key that group or others can read, and that error would hide the one
    // tested here.
    chmod(key.c_str(), 0600);
    std::string err;
    // OpenSSL's own prompt would read the message as the pass phrase.
    EXPECT_EQ(run("postgresql://postgres@localhost:" + std::to_string(server->port()) + "/" +
                      database + "?sslmode=verify-full&sslrootcert=" + certificates->pem("ca") +
                      "&sslcert=" + certificate + "&sslkey=" + key,
                  "typed message\n\n", &err),
              "exit 1");
    // The saver's own words must appear, and OpenSSL's prompt, which ends in "pass phrase:", must
    // not.
    EXPECT_NE(err.find("needs its pass phrase as sslpassword"), std::string::npos) << err;
    EXPECT_EQ(err.find("pass phrase:"), std::string::npos) << err;
}

TEST_F(PostgresqlAppTest, NoPasswordFoundSaysWhereLibpqLooks)
{
    // The faked server asks for a clear-text password. On the loopback sslmode=disable is
    // accepted, so the run gets as far as that request.
    const LoopbackPort port;
    const PasswordAskingServer asking(tcpListener("127.0.0.1", port.number()));
    std::string err;
    EXPECT_EQ(
        run("postgresql://app@127.0.0.1:" + std::to_string(port.number()) + "/app?sslmode=disable",
            "never\n\n", &err, {"/usr/bin/env", "PGPASSFILE=" + dir.file("none")}),
        "exit 1");
    // PGPASSFILE names a file that does not exist, so no password is found and the message must
    // name that very file.
    EXPECT_NE(err.find("no password supplied; libpq takes the password from " + dir.file("none")),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("mode 0600 (~/.pgpass, or the file PGPASSFILE names)"), std::string::npos)
        << err;
}

struct ServiceCase {
    // Shown by SCOPED_TRACE when the case fails.
    const char* name;
    std::string uri;
    // NAME=VALUE words that env sets for this run.
    std::vector<std::string> environment; // besides the service and password files
    std::string says;
};

// Service files and environment variables can set host and sslmode without either appearing in the
// argument. The rule on passwords must hold for the values that libpq ends up with, so each case
// brings them in by another way.
TEST_F(PostgresqlAppTest, AServiceNeverSendsThePasswordToAHostThatIsNotVerified)
{
    if (!NetworkNamespace::available()) {
        GTEST_SKIP() << "needs root and ip(8) for a network namespace";
    }
    const std::string address = "10.77.0.1";
    const int port = 25999;
    const NetworkNamespace space(address);
    // The socket was made inside the namespace and stays there, though the thread that answers on
    // it runs outside.
    const PasswordAskingServer fake(space.listenOn(address, port));
    // The three services differ in sslmode alone: disable, require and none given.
    const std::string entry =
        "host=" + address + "\nport=" + std::to_string(port) + "\nuser=app\ndbname=app\n";
    writeFile(dir.file("services"),
              "[weak]\n" + entry + "sslmode=disable\n[required]\n" + entry +
                  "sslmode=require\n[plain]\n" + entry,
              0600);
    // The line matches any host, so libpq would find the password for the faked server too.
    writeFile(dir.file("pgpass"), "*:*:*:*:the-real-secret\n", 0600);
    std::vector<std::string> prefix{"/usr/bin/env", "PGSERVICEFILE=" + dir.file("services"),
                                    "PGPASSFILE=" + dir.file("pgpass")};
    // The fixture holds: libpq alone, as psql, hands the password over.
    {
        std::vector<std::string> words = prefix;
        // The faked server never answers the password message, so without this limit psql would
        // wait on.
        words.emplace_back("PGCONNECT_TIMEOUT=2");
        for (const std::string& word : space.exec()) {
            words.push_back(word);
        }
        words.insert(words.end(),
                     {"/usr/lib/postgresql/15/bin/psql", "service=weak", "-c", "SELECT 1"});
        Process psql(words.front(), {words.begin() + 1, words.end()}, dir.path());
        psql.closeStdin();
        psql.wait(30s);
        // Had psql not sent the password here, its absence in the cases below would say nothing
        // about the saver.
        ASSERT_NE(fake.received().find("the-real-secret"), std::string::npos);
    }
    const std::string where = address + ":" + std::to_string(port);
    const std::vector<ServiceCase> cases = {
        {"service= in the URI, sslmode=disable in its file",
         "postgresql:///?service=weak",
         {},
         "sslmode=disable to " + where +
             " (from the service \"weak\"), which is not on the loopback"},
        {"PGSERVICE, sslmode=disable in its file",
         "postgresql:///",
         {"PGSERVICE=weak"},
         "sslmode=disable to " + where},
        {"PGSERVICE, sslmode=require in its file",
         "postgresql:///",
         {"PGSERVICE=required"},
         "sslmode=require to " + where},
        {"the file's sslmode beats PGSSLMODE, as in libpq",
         "postgresql:///",
         {"PGSERVICE=weak", "PGSSLMODE=verify-full"},
         "sslmode=disable to " + where},
        {"a service without sslmode gets verify-full",
         "postgresql:///?service=plain",
         {},
         "SSL was required"},
    };
    for (const ServiceCase& service : cases) {
        SCOPED_TRACE(service.name);
        // psql's password is already among the bytes received, so each case searches from the end
        // of what was there before it.
        const std::size_t before = fake.received().size();
        std::vector<std::string> words = prefix;
        // The variables must come before the words of exec(): env takes NAME=VALUE words up to the
        // first that is none, and runs the rest as the command.
        words.insert(words.end(), service.environment.begin(), service.environment.end());
        for (const std::string& word : space.exec()) {
            words.push_back(word);
        }
        std::string err;
        EXPECT_EQ(run(service.uri, "never\n\n", &err, words), "exit 1");
        // For the service without sslmode the text is libpq's: the faked server declines TLS and
        // verify-full ends the connection there, before a password is asked for.
        EXPECT_NE(err.find(service.says), std::string::npos) << err;
        EXPECT_EQ(fake.received().find("the-real-secret", before), std::string::npos);
    }
}

// ---- Tables that would lose rows or refuse every INSERT ----

struct TableCase {
    // Shown by SCOPED_TRACE when the case fails.
    const char* name;
    std::string create; // run before the program; empty for none
    // Added to the URI, so it begins with "&" when it is not empty.
    std::string settings;
    const char* says; // empty when the table is taken
};

TEST_F(PostgresqlAppTest, TablesThatLoseRowsOrLackTheKeyOnIdAreRefusedAtTheStart)
{
    // Builds the saver's table with one thing changed. kind must end in a space: table("UNLOGGED
    // ", "PRIMARY KEY") begins "CREATE UNLOGGED TABLE app_messages (id uuid PRIMARY KEY". after
    // adds a table constraint behind the last column.
    const auto table = [](const std::string& kind, const std::string& key,
                          const std::string& after = "") {
        return "CREATE " + kind + "TABLE app_messages (id uuid " + key +
               ", first_try timestamptz NOT NULL, importance text NOT NULL, message bytea NOT "
               "NULL, message_text text, host text NOT NULL, pid integer NOT NULL" +
               after + ")";
    };
    // In the refused index cases an id could still stand twice: a partial index leaves out the
    // rows with importance Low, and UNIQUE (id, host) allows the same id under two hosts. The last
    // two cases are accepted and show that the check does not ask for a primary key, nor mind an
    // extra partial index.
    const std::vector<TableCase> cases = {
        {"a table in pg_temp", "", "&table=pg_temp.tmsg", "temporary table (in pg_temp)"},
        {"an unlogged table", table("UNLOGGED ", "PRIMARY KEY"), "", "it is UNLOGGED"},
        {"a partial unique index",
         table("", "NOT NULL") +
             "; CREATE UNIQUE INDEX ON app_messages (id) WHERE importance <> 'Low'",
         "", "is partial"},
        {"a deferrable key", table("", "PRIMARY KEY DEFERRABLE"), "", "DEFERRABLE"},
        {"a unique index on an expression",
         table("", "NOT NULL") + "; CREATE UNIQUE INDEX ON app_messages ((id::text))", "",
         "on an expression"},
        {"a key on id and another column", table("", "NOT NULL", ", UNIQUE (id, host)"), "",
         "more than the column id"},
        {"no key at all", table("", "NOT NULL"), "", "no unique index on id"},
        {"UNIQUE NOT NULL is a key", table("", "UNIQUE NOT NULL"), "", ""},
        {"a primary key, and a partial index beside it",
         table("", "PRIMARY KEY") + "; CREATE UNIQUE INDEX ON app_messages (id) WHERE pid > 0", "",
         ""},
    };
    for (const TableCase& refused : cases) {
        SCOPED_TRACE(refused.name);
        // The cases share the test's database, so each starts without the table of the one before.
        sql("DROP TABLE IF EXISTS app_messages");
        if (!refused.create.empty()) {
            sql(refused.create);
        }
        std::string err;
        const std::string how = run(socketUri(refused.settings), "kept\n\n", &err);
        if (std::string(refused.says).empty()) {
            EXPECT_EQ(how, "exit 0") << err;
            // Exactly one row, as the table was made anew for this case.
            EXPECT_EQ(texts(), std::vector<std::string>{"kept"});
        } else {
            EXPECT_EQ(how, "exit 1");
            EXPECT_NE(err.find(refused.says), std::string::npos) << err;
        }
    }
}

// ---- An answer lost ----

// A backend stopped (SIGSTOP) until the guard goes.
class StoppedProcess {
public:
    // SIGSTOP halts the backend without closing its connection: the client sees a server that is
    // silent, not one that is gone. The tests must be allowed to signal the server's processes.
    explicit StoppedProcess(pid_t pid) : pid(pid) { kill(pid, SIGSTOP); }
    // Runs on every way out of the scope, so a failed assertion leaves no backend halted.
    ~StoppedProcess() { kill(pid, SIGCONT); }
    StoppedProcess(const StoppedProcess&) = delete;
    StoppedProcess& operator=(const StoppedProcess&) = delete;
    StoppedProcess(StoppedProcess&&) = delete;
    StoppedProcess& operator=(StoppedProcess&&) = delete;

private:
    pid_t pid;
};

// Uses MessageStore in the test's own process, where the type of the exception and the identifier
// in it can be looked at.
TEST_F(PostgresqlAppTest, AnInsertWhoseAnswerNeverComesMayBeStoredUnderItsIdentifier)
{
    savers::postgresql::MessageStore store(savers::postgresql::parseArgument(socketUri()));
    kit::MessageIdSource ids;
    // The first message opens the connection and makes the table, so the INSERT that is halted
    // later is the next thing sent on it.
    store.store(
        {ids.next(), std::chrono::system_clock::now(), ISaver::Low, "answered", kit::thisRun()});
    // Finds the store's backend by database and application name; psql's own backend has another
    // application name. The comparison needs the full database name, which is 60 characters here,
    // within the 63 that PostgreSQL keeps.
    const pid_t backend = std::stoi(sql("SELECT pid FROM pg_stat_activity WHERE datname = '" +
                                        database + "' AND application_name = 'app'"));
    // Kept in a variable, since its identifier is needed later to find the row.
    const kit::Message ghost{ids.next(), std::chrono::system_clock::now(), ISaver::Middle, "ghost",
                             kit::thisRun()};
    {
        const StoppedProcess stopped(backend);
        const auto begun = Process::Clock::now();
        try {
            store.store(ghost);
            ADD_FAILURE() << "stored without an answer";
        } catch (const ISaver::MaybeSaved& unknown) {
            // The exception hands back the identifier of the message sent, so a caller can look
            // the row up and settle whether it was stored.
            EXPECT_EQ(unknown.messageId(), ghost.id.text());
            EXPECT_NE(std::string(unknown.what()).find("may have been stored"), std::string::npos)
                << unknown.what();
        }
        // It waited for nearly the whole bound of 3 s, so this was a missing answer and not an
        // error at once.
        EXPECT_GE(since(begun), 2900ms);
        EXPECT_LT(since(begun), 20s);
    }
    // Its backend goes on: the row is there, under that identifier.
    ASSERT_TRUE(waitForRows(2, 30s));
    // The INSERT had reached the halted backend's socket, and was carried out once SIGCONT let the
    // backend go on.
    EXPECT_EQ(sql("SELECT message_text FROM app_messages WHERE id = '" + ghost.id.text() + "'"),
              "ghost\n");
    // A refusal that is an answer is no unknown outcome.
    sql("ALTER TABLE app_messages ADD CHECK (message_text <> 'refused')");
    // MaybeSaved is caught inside and reported as a failure, because the outer check would accept
    // it too if it derives from std::runtime_error. Any other runtime_error passes through to the
    // outer check.
    EXPECT_THROW(
        {
            try {
                store.store({ids.next(), std::chrono::system_clock::now(), ISaver::Low, "refused",
                             kit::thisRun()});
            } catch (const ISaver::MaybeSaved&) {
                ADD_FAILURE() << "a refusal taken as a lost answer";
            }
        },
        std::runtime_error);
}

// ---- Bounded ----

TEST_F(PostgresqlAppTest, ADnsServerThatNeverAnswersTakesOneBoundAtTheStartAndTheQuit)
{
    if (!NetworkNamespace::available() || access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "needs root, ip(8) and unshare(1) for a namespace with its own resolver";
    }
    const std::string address = "10.77.0.53";
    const NetworkNamespace space(address);
    // The socket must stay open for the whole test. With nothing bound to the port the kernel
    // would answer that it is unreachable, and the lookup would fail at once and not hang.
    const kit::Fd silent(space.silentUdp(address, 53));
    // resolv.conf cannot name a port: the namespace's own, bound over the file in a mount
    // namespace of the program's alone.
    writeFile(dir.file("resolv.conf"),
              "nameserver " + address + "\noptions timeout:30 attempts:1\n", 0644);
    // unshare gives the command its own mounts, private so that the bind does not show outside. In
    // the shell's line $0 is the first word after it, the resolv.conf, and "$@" is all that
    // follows: the words of exec() and then the program.
    std::vector<std::string> prefix{"/usr/bin/unshare",
                                    "--mount",
                                    "--propagation",
                                    "private",
                                    "/bin/sh",
                                    "-c",
                                    R"(mount --bind "$0" /etc/resolv.conf && exec "$@")",
                                    dir.file("resolv.conf")};
    for (const std::string& word : space.exec()) {
        prefix.push_back(word);
    }
    const std::string uri = "postgresql://app@db.example.test/app";
    {
        SCOPED_TRACE("without a spool: the lookup and the connection share the 3 s");
        const auto begun = Process::Clock::now();
        std::string err;
        EXPECT_EQ(run(uri, "never\n\n", &err, prefix), "exit 1");
        // The lower limit shows that the lookup really hung until the bound ended it. The
        // resolver's own timeout of 30 s is far longer, so the bound at work is the saver's.
        EXPECT_GE(since(begun), 2900ms);
        EXPECT_LT(since(begun), 5s) << err; // two bounds one after the other took 6 s
        EXPECT_NE(err.find("db.example.test"), std::string::npos) << err;
    }
    {
        SCOPED_TRACE("with a spool: the start within its 3 s, the quit within its 5 s");
        const auto begun = Process::Clock::now();
        // The URI has no query yet, so the spool setting starts one with "?".
        auto app = start(uri + "?spool=" + dir.file("spool.db"), prefix);
        // The prompt shows that the program has started although its server cannot be reached.
        ASSERT_TRUE(app->waitForStdout("Enter message", 30s)) << app->err();
        EXPECT_LT(since(begun), 5s);
        app->write("kept\n\n");
        app->closeStdin();
        // Taken after the input is closed, so this part times the quit alone and not the start.
        const auto quit = Process::Clock::now();
        EXPECT_EQ(app->wait(60s), "exit 0") << app->err();
        EXPECT_LT(since(quit), 6500ms) << app->err(); // the drain's 5 s, and a lookup's bound
        // The message is reported as waiting in the spool, and the run still ends with exit 0.
        EXPECT_NE(app->err().find("1 message waits in"), std::string::npos) << app->err();
    }
}

TEST_F(PostgresqlAppTest, AServerThatNeverAnswersEndsTheRunWithinTheBound)
{
    // Unlike the DNS case, the address is known and the connection has a listener; what is missing
    // is any reply from the server behind it.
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
    // The error must speak of the bound, which tells this ending from a refused connection.
    EXPECT_NE(err.find("within the bound"), std::string::npos) << err;
}

} // namespace
