// The saver's argument taken apart: its own settings out, libpq's left exactly as given.
#include "savers/postgresql/Argument.h"
#include "tests/support/OtherSaversArgument.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// One argument and what parsing it must give; an empty schema or spool means that the argument
// named none.
struct Taken {
    std::string argument;
    std::string libpqUri;
    std::string schema;
    std::string table;
    std::string spool;
};

TEST(PostgresqlArgumentTest, TheSaversSettingsAreTakenOutAndLibpqsKeptAsGiven)
{
    const std::vector<Taken> cases = {
        {"postgresql://app@db.example.org/logs", "postgresql://app@db.example.org/logs", "",
         "app_messages", ""},
        {"postgres:///logs?host=%2Fvar%2Frun%2Fpostgresql&table=ours",
         "postgres:///logs?host=%2Fvar%2Frun%2Fpostgresql", "", "ours", ""},
        {"postgresql://h/d?sslmode=verify-full&table=logs.app%20messages&spool=s.db&port=5433",
         "postgresql://h/d?sslmode=verify-full&port=5433", "logs", "app messages", "s.db"},
        {"postgresql://h/d?table=a%22b", "postgresql://h/d", "", "a\"b", ""},
        // psql's keyword form: the saver's keys out wherever they stand, libpq's kept as
        // written, quotes and backslashes and all.
        {"host=db.example.org dbname=logs user=app", "host=db.example.org dbname=logs user=app", "",
         "app_messages", ""},
        {"table=logs.ours host = /run/pg  dbname='my logs' spool=s.db",
         "host = /run/pg dbname='my logs'", "logs", "ours", "s.db"},
        {"host=h table='app \\'s rows' sslmode=verify-full", "host=h sslmode=verify-full", "",
         "app 's rows", ""},
        {"dbname=a\\ b table=x\\ y\tport=5433", "dbname=a\\ b port=5433", "", "x y", ""},
    };
    for (const Taken& taken : cases) {
        SCOPED_TRACE(taken.argument);
        const savers::postgresql::Argument argument =
            savers::postgresql::parseArgument(taken.argument);
        EXPECT_EQ(argument.libpqUri, taken.libpqUri);
        EXPECT_EQ(argument.schema, taken.schema);
        EXPECT_EQ(argument.table, taken.table);
        EXPECT_EQ(argument.spool, taken.spool);
    }
    EXPECT_EQ(savers::postgresql::quotedIdentifier("a\"b"), "\"a\"\"b\"");
}

TEST(PostgresqlArgumentTest, APasswordOrAnotherFormIsRefused)
{
    for (const char* text : {"postgresql://app:pw@h/d", "postgresql://h/d?password=pw",
                             "postgresql://h/d?password=%70", "ftp://h/d?host=h",
                             "postgresql://h/d?table=", "postgresql://h/d?table=.x",
                             "postgresql://h/d?sslmode=a&sslmode=b",
                             // libpq decodes keys, and takes user:password@ past a ?
                             "postgresql://h/d?pass%77ord=pw", "postgresql://app:pw?x=1@db/logs",
                             // a client key's pass phrase is a password too
                             "postgresql://h/d?sslpassword=pw"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(savers::postgresql::parseArgument(text), std::runtime_error);
    }
    // An @ in the database name is no user part.
    EXPECT_NO_THROW(savers::postgresql::parseArgument("postgresql://h/d:x@y"));
}

// The keyword form under the URI's rules, each refusal saying what is wrong.
TEST(PostgresqlArgumentTest, KeywordsThatMustNotBeUsedAreRefusedSayingWhy)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"host=h dbname=d password=pw", "~/.pgpass"},
        {"host=h password='a b'", "~/.pgpass"},
        {"host=h sslpassword=pw", "service file"},
        {"host=h table=", "table= needs a value"},
        {"host=h spool=''", "spool= needs a value"},
        {"host=h table=a..b", "more than one dot"},
        {"host=h table=a table=b", "\"table\" is given twice"},
        {"host=h sslmode=require sslmode=verify-full", "\"sslmode\" is given twice"},
        {"host=h dbname", R"("dbname" has no "=" after it)"},
        {"host=h dbname='logs", "no closing quote"},
    };
    for (const auto& [text, says] : cases) {
        SCOPED_TRACE(text);
        try {
            (void)savers::postgresql::parseArgument(text);
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(says), std::string::npos) << error.what();
        }
    }
}

// The wrong libsaver.so linked: the refusal names the saver that takes the argument and the
// link that picks it.
TEST(PostgresqlArgumentTest, AnotherSaversArgumentNamesThatSaverAndItsLink)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tcp://127.0.0.1:514", "syslog"}, {"unix:/dev/log", "syslog"},
        {"journal:backup", "journal"},     {"nats://127.0.0.1/app.events", "nats"},
        {"tls://127.0.0.1/app", "syslog"},
    };
    expectOtherSaversArgumentsRefused("postgresql", cases, [](const std::string& text) {
        static_cast<void>(savers::postgresql::parseArgument(text));
    });
}

} // namespace
