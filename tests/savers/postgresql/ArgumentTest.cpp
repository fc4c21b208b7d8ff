// The saver's argument taken apart: its own settings out, libpq's left exactly as given.
#include "savers/postgresql/Argument.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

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
    };
    for (const Taken& taken : cases) {
        SCOPED_TRACE(taken.argument);
        const pgsaver::Argument argument = pgsaver::parseArgument(taken.argument);
        EXPECT_EQ(argument.libpqUri, taken.libpqUri);
        EXPECT_EQ(argument.schema, taken.schema);
        EXPECT_EQ(argument.table, taken.table);
        EXPECT_EQ(argument.spool, taken.spool);
    }
    EXPECT_EQ(pgsaver::quotedIdentifier("a\"b"), "\"a\"\"b\"");
}

TEST(PostgresqlArgumentTest, APasswordOrAnotherFormIsRefused)
{
    for (const char* text : {"postgresql://app:pw@h/d", "postgresql://h/d?password=pw",
                             "postgresql://h/d?password=%70", "host=h dbname=d",
                             "postgresql://h/d?table=", "postgresql://h/d?table=.x",
                             "postgresql://h/d?sslmode=a&sslmode=b",
                             // libpq decodes keys, and takes user:password@ past a ?
                             "postgresql://h/d?pass%77ord=pw", "postgresql://app:pw?x=1@db/logs",
                             // a client key's pass phrase is a password too
                             "postgresql://h/d?sslpassword=pw"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(pgsaver::parseArgument(text), std::runtime_error);
    }
    // An @ in the database name is no user part.
    EXPECT_NO_THROW(pgsaver::parseArgument("postgresql://h/d:x@y"));
}

} // namespace
