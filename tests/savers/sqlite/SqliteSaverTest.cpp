// The SQLite saver loaded in this process through the program's own loader, its Save called
// directly, and the rows read back on a connection of the test's own.
#include "src/loader/SaverLib.h"
#include "tests/savers/sqlite/SqliteTestDb.h"
#include "tests/support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace app; // the program's classes under test

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The saver's own bound; the program's retry pause and poll come on top of it.
const auto busyTimeout = 250ms;

class SqliteSaverTest : public testing::Test {
protected:
    SqliteSaverTest() { dir.installPlugin(sqliteSaverPath()); }

    std::unique_ptr<SaverLib> open() const
    {
        const CurrentDir here(dir.path());
        return std::make_unique<SaverLib>(database, ISaver::Middle);
    }

    TempDir dir;
    const std::string database = dir.file("messages.db");
};

// ---- Texts come back byte for byte ----

struct TextCase {
    std::string name;
    std::string text;
    ISaver::ImportanceMessage importance;
    std::string type; // the storage class the row should hold
};

void PrintTo(const TextCase& param, std::ostream* out)
{
    *out << param.name; // the case's name, not its bytes
}

std::string everyByte(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i % 256);
    }
    return bytes;
}

class SqliteSaverText : public SqliteSaverTest, public testing::WithParamInterface<TextCase> {};

TEST_P(SqliteSaverText, ComesBackByteForByte)
{
    const TextCase& param = GetParam();
    {
        const std::unique_ptr<SaverLib> lib = open();
        lib->Save(param.text, param.importance);
    }
    const std::vector<StoredRow> rows = TestDb(database).rows();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].message.size(), param.text.size());
    EXPECT_TRUE(rows[0].message == param.text) << "the bytes differ";
    EXPECT_EQ(rows[0].type, param.type);
    EXPECT_EQ(rows[0].importance, ISaver::ImportanceMessageToString(param.importance));
}

const std::size_t mebibyte = std::size_t{1024} * 1024;

INSTANTIATE_TEST_SUITE_P(Cases, SqliteSaverText,
                         testing::ValuesIn(std::vector<TextCase>{
                             {"Plain", "disk almost full", ISaver::High, "text"},
                             {"Empty", "", ISaver::Low, "text"},
                             {"NulInside", std::string("before\0after", 12), ISaver::Middle,
                              "blob"},
                             {"NulAtEnd", std::string("end\0", 4), ISaver::Middle, "blob"},
                             {"InvalidByte", "caf\xff", ISaver::Low, "blob"},
                             {"TruncatedSequence", "caf\xc3", ISaver::Low, "blob"},
                             {"Multibyte",
                              "Gr\xc3\xbc\xc3\x9f"
                              "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82",
                              ISaver::High, "text"},
                             {"Quotes", "it's \"quoted\" `too`", ISaver::Middle, "text"},
                             {"SqlLooking", "'); DROP TABLE messages; --", ISaver::High, "text"},
                             {"PlaceholderLooking", "?1 ?2 :name @x $y", ISaver::Middle, "text"},
                             {"FormatLooking", "100% %Y-%m-%d %f %s", ISaver::Middle, "text"},
                             {"LineBreaksAndTabs", "one\ntwo\r\n\tthree", ISaver::Low, "text"},
                             {"LongText", std::string(mebibyte, 'x'), ISaver::Middle, "text"},
                             {"LongBinary", everyByte(mebibyte), ISaver::Middle, "blob"},
                         }),
                         [](const auto& info) { return info.param.name; });

// ---- The row around the text ----

TEST_F(SqliteSaverTest, StampsEachRowWithUtcTimeInMilliseconds)
{
    const std::string before = utcNow();
    {
        const std::unique_ptr<SaverLib> lib = open();
        lib->Save("first", ISaver::Low);
        lib->Save("second", ISaver::High);
    }
    const std::string after = utcNow();
    const TestDb db(database);
    const std::vector<StoredRow> rows = db.rows();
    ASSERT_EQ(rows.size(), 2U);
    const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
    for (const StoredRow& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_TRUE(std::regex_match(row.time, form)) << row.time;
        EXPECT_LE(before, row.time);
        EXPECT_LE(row.time, after);
    }
    EXPECT_LE(rows[0].time, rows[1].time);
    EXPECT_EQ(rows[0].id + 1, rows[1].id);
    // SQLite's date functions read it as it is.
    EXPECT_EQ(db.value("SELECT strftime('%Y-%m-%d %H:%M:%f', time) = time FROM messages "
                       "WHERE id = " +
                       std::to_string(rows[0].id)),
              "1");
}

// ---- Other connections ----

TEST_F(SqliteSaverTest, AnOpenReaderDoesNotHoldSaveUp)
{
    const std::unique_ptr<SaverLib> lib = open();
    lib->Save("before the reader", ISaver::Low);
    const TestDb reader(database);
    reader.exec("BEGIN");
    EXPECT_EQ(reader.value("SELECT count(*) FROM messages"), "1");
    // With a rollback journal the reader's lock would make this fail as busy.
    EXPECT_NO_THROW(lib->Save("while it reads", ISaver::High));
    EXPECT_EQ(reader.value("SELECT count(*) FROM messages"), "1") << "the reader's snapshot";
    reader.exec("COMMIT");
    EXPECT_EQ(reader.value("SELECT count(*) FROM messages"), "2");
}

TEST_F(SqliteSaverTest, AWriteLockFailsSaveAfterTheBusyTimeoutAndNothingIsStored)
{
    const std::unique_ptr<SaverLib> lib = open();
    const TestDb other(database);
    other.exec("BEGIN IMMEDIATE");
    const auto start = Clock::now();
    std::string error;
    try {
        lib->Save("held back", ISaver::High);
    } catch (const std::exception& e) {
        error = e.what();
    }
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(error, "cannot save the message to \"" + database + "\": database is locked");
    EXPECT_GE(elapsed, busyTimeout) << "gave up before the busy timeout";
    EXPECT_LT(elapsed, 5s) << "waited far past the busy timeout";
    other.exec("ROLLBACK");

    lib->Save("held back", ISaver::High); // the program offers it again
    const std::vector<StoredRow> rows = other.rows();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].message, "held back");
}

// A rollback journal's writer keeps readers out too, so the start cannot judge the file: it
// waits the busy timeout, then leaves the judging to the first Save. Another application's
// file is then refused just as at the start, and left as it was.
TEST_F(SqliteSaverTest, AFileJudgedOnlyByTheFirstSaveIsStillRefusedWhenNotOurs)
{
    TestDb(database).exec("CREATE TABLE messages (x)");
    backdate(database);
    const FileSnapshot before = snapshot(database);
    const TestDb other(database);
    other.exec("BEGIN EXCLUSIVE");

    const auto start = Clock::now();
    const std::unique_ptr<SaverLib> lib = open();
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, busyTimeout) << "did not wait for the lock";
    EXPECT_LT(elapsed, 5s) << "waited far past the busy timeout";
    const std::string failure = "cannot open message database \"" + database + "\": ";
    EXPECT_THAT([&] { lib->Save("held back", ISaver::High); },
                testing::ThrowsMessage<std::runtime_error>(failure + "database is locked"));
    other.exec("COMMIT");
    EXPECT_THAT([&] { lib->Save("held back", ISaver::High); },
                testing::ThrowsMessage<std::runtime_error>(
                    failure + "it holds another application's data, not this saver's messages; "
                              "name a new file"));
    EXPECT_TRUE(snapshot(database) == before) << "the file was changed";
}

// The program offers a failed message again and again: its row keeps the time of the first
// offer, and the next message has a time of its own.
TEST_F(SqliteSaverTest, ARetriedMessageKeepsTheTimeOfItsFirstAttempt)
{
    const std::unique_ptr<SaverLib> lib = open();
    const TestDb other(database);
    other.exec("BEGIN IMMEDIATE");
    const std::string first = utcNow();
    EXPECT_ANY_THROW(lib->Save("held back", ISaver::High));
    EXPECT_ANY_THROW(lib->Save("held back", ISaver::High));
    other.exec("ROLLBACK");
    const std::string retry = utcNow(); // two busy timeouts later
    lib->Save("held back", ISaver::High);
    lib->Save("next", ISaver::Low);

    const std::vector<StoredRow> rows = other.rows();
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_LE(first, rows[0].time);
    EXPECT_LT(rows[0].time, retry) << "stamped by the attempt that succeeded";
    EXPECT_LE(retry, rows[1].time);
}

// ---- Cost ----

} // namespace
