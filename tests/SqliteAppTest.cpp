// The built program with the SQLite saver as its libsaver.so, run as a child process in a
// folder of its own; the database is read back on the test's own connection.
#include "Process.h"
#include "SqliteTestDb.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Must match the program's prompt byte for byte; seeing it on standard output is how a test knows
// that start-up has succeeded.
const std::string messagePrompt = "Enter message (Enter \"!quit\" for quit)> ";
const std::string ourMark = "1634758765"; // "appm"

struct Finished {
    std::string out;
    std::string err;
    std::string status;
};

// What a row says, without its time: "1 High disk almost full".
std::vector<std::string> summary(const std::vector<StoredRow>& rows)
{
    std::vector<std::string> lines;
    lines.reserve(rows.size());
    for (const StoredRow& row : rows) {
        lines.push_back(std::to_string(row.id) + ' ' + row.importance + ' ' + row.message);
    }
    return lines;
}

// Gives each test a folder of its own with the saver already installed. The program gets the
// relative name and the test uses path, and both mean the same file because the child runs in dir.
class SqliteAppTest : public testing::Test {
protected:
    SqliteAppTest() { dir.installPlugin(sqliteSaverPath()); }

    // The program names the database as typed: relative to its folder.
    std::unique_ptr<Process> start() const
    {
        // "Middle" is the base importance, which a message takes when its importance line is left
        // empty.
        return std::make_unique<Process>(appPath(), std::vector<std::string>{name, "Middle"},
                                         dir.path());
    }

    Finished run(const std::string& input) const
    {
        const std::unique_ptr<Process> app = start();
        app->write(input);
        // Ends the input, so a program that missed "!quit" would still see the end of it rather
        // than block.
        app->closeStdin();
        Finished finished;
        // Output is collected only after the wait, so that out and err hold the whole run.
        finished.status = app->wait(20s);
        finished.out = app->out();
        finished.err = app->err();
        return finished;
    }

    // The temporary TestDb lives until the end of the full expression, by which time summary has
    // copied the rows into strings.
    std::vector<std::string> stored() const { return summary(TestDb(path).rows()); }

    // Declaration order matters: path is initialised from dir and name, so both must come before
    // it.
    TempDir dir;
    const std::string name = "messages.db";
    const std::string path = dir.file(name);
};

// ---- A file that counts as new ----

struct NewFileCase {
    // Also becomes the end of the test's name, so it may hold only letters, digits and
    // underscores.
    std::string name;
    std::function<void(const std::string& path)> make; // leaves nothing for "missing"
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would print the
// parameter as raw bytes.
void PrintTo(const NewFileCase& param, std::ostream* out)
{
    *out << param.name;
}

class SqliteAppNewFile : public SqliteAppTest, public testing::WithParamInterface<NewFileCase> {};

TEST_P(SqliteAppNewFile, BecomesOursAndTakesTheMessages)
{
    GetParam().make(path);
    // Two messages: "disk almost full" with High, then "backup done" with an empty importance
    // line, which gives row 2 the base importance, Middle.
    const Finished finished = run("disk almost full\nHigh\nbackup done\n\n!quit\n");
    EXPECT_EQ(finished.status, "exit 0");
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(stored(),
              (std::vector<std::string>{"1 High disk almost full", "2 Middle backup done"}));
    const TestDb db(path);
    EXPECT_EQ(db.value("PRAGMA application_id"), ourMark);
    EXPECT_EQ(db.value("PRAGMA user_version"), "1");
    EXPECT_EQ(db.value("PRAGMA journal_mode"), "wal");
}

INSTANTIATE_TEST_SUITE_P(Cases, SqliteAppNewFile,
                         testing::ValuesIn(std::vector<NewFileCase>{
                             {"Missing", [](const std::string& /*path*/) {}},
                             {"ZeroBytes", [](const std::string& path) { std::ofstream{path}; }},
                             {"EmptyDatabase",
                              [](const std::string& path) {
                                  // Dropping the table again leaves a file with a valid SQLite
                                  // header but an empty schema, unlike the zero-byte case.
                                  TestDb(path).exec("CREATE TABLE t (x); DROP TABLE t;");
                              }},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST_F(SqliteAppTest, ReopeningADatabaseOfOursAppends)
{
    ASSERT_EQ(run("first\nLow\nsecond\n\n!quit\n").status, "exit 0");
    // A second process on the same file: its row gets id 3, so numbering continues and the first
    // two rows survive.
    const Finished again = run("third\nHigh\n!quit\n");
    EXPECT_EQ(again.status, "exit 0");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(stored(),
              (std::vector<std::string>{"1 Low first", "2 Middle second", "3 High third"}));
}

// ---- Another process holds the write lock while messages arrive ----

TEST_F(SqliteAppTest, LockedDatabaseIsRetriedAndEveryRowStoredOnceInOrder)
{
    const std::unique_ptr<Process> app = start();
    // The lock may be taken only after the first prompt; earlier, it could block the factory's own
    // set-up instead of the saves.
    ASSERT_TRUE(app->waitForStdout(messagePrompt, 10s)) << "the factory did not finish";
    const TestDb other(path);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and
    // leave the program free to store.
    other.exec("BEGIN IMMEDIATE");
    app->write("one\nLow\ntwo\nHigh\nthree\n\n");
    const std::string locked = "cannot save the message to \"" + name + "\": database is locked\n";
    // Two failed attempts show that the program retries and the saver recovers in between.
    ASSERT_TRUE(app->waitForStderr(locked + locked, 20s)) << app->err();
    // Read while the lock is still held: the failed attempts have left no row behind.
    EXPECT_EQ(other.value("SELECT count(*) FROM messages"), "0");
    // Must come before the quit, so that the pending messages can be stored while the program
    // stops.
    other.exec("ROLLBACK");

    app->write("!quit\n");
    app->closeStdin();
    EXPECT_EQ(app->wait(20s), "exit 0");
    // Occurrences times length equals the total size only if standard error is nothing but this
    // line repeated: three failures of 61 bytes make 183.
    EXPECT_EQ(countOf(app->err(), locked) * locked.size(), app->err().size())
        << "only lock errors: " << app->err();
    EXPECT_EQ(stored(), (std::vector<std::string>{"1 Low one", "2 High two", "3 Middle three"}));
}

// ---- Files that are not ours to write: a factory error, and the file as it was ----

struct BadFileCase {
    std::string name;
    bool ours; // start from a database the program made
    std::function<void(const std::string& path)> spoil;
    // Looked up as a substring, so a case may give just part of SQLite's own wording.
    std::string detail; // what the error says after the file name
};

void PrintTo(const BadFileCase& param, std::ostream* out)
{
    *out << param.name;
}

// Overwrites bytes at offset, as damage from outside would.
void overwrite(const std::string& path, std::size_t offset, const std::string& bytes)
{
    std::string all = readFile(path);
    // Replaces as many bytes as it inserts, so the file keeps its size if the range lies inside
    // it. An offset past the end, such as npos from a failed find, throws std::out_of_range.
    all.replace(offset, bytes.size(), bytes);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << all;
}

class SqliteAppBadFile : public SqliteAppTest, public testing::WithParamInterface<BadFileCase> {};

TEST_P(SqliteAppBadFile, IsAFactoryErrorAndLeftUntouched)
{
    const BadFileCase& param = GetParam();
    if (param.ours) {
        ASSERT_EQ(run("made by the program\nLow\n!quit\n").status, "exit 0");
    }
    param.spoil(path);
    backdate(path);
    // Taken after the spoiling and backdating, so that only what the program does can count as a
    // change.
    const FileSnapshot before = snapshot(path);

    const Finished finished = run("not for this file\nHigh\n!quit\n");
    EXPECT_EQ(finished.status, "exit 1");
    // No prompt was shown: the run ended before the dialogue began.
    EXPECT_EQ(finished.out, "");
    const std::string start = "cannot open message database \"" + name + "\": ";
    // rfind with position 0 can match only at the start, so this is a "starts with" check.
    EXPECT_EQ(finished.err.rfind(start, 0), 0U) << finished.err;
    EXPECT_NE(finished.err.find(param.detail), std::string::npos) << finished.err;
    EXPECT_EQ(countOf(finished.err, "\n"), 1U) << finished.err;

    EXPECT_TRUE(snapshot(path) == before) << "the file was changed";
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    // A reader of a WAL database may leave the shared-memory and log files, but no frame.
    EXPECT_EQ(std::filesystem::exists(path + "-wal") ? readFile(path + "-wal") : "", "");
}

// Cases with true first let the program create the database, then spoil it. DamagedSchemaPage
// writes at offset 100, just past SQLite's 100-byte file header: the file still passes as a
// database, but its first page, the root of the schema table, is unreadable.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqliteAppBadFile,
    testing::ValuesIn(std::vector<BadFileCase>{
        {"NewerVersionOfOurs", true,
         [](const std::string& path) { TestDb(path).exec("PRAGMA user_version = 2"); },
         "it has schema version 2, newer than this saver's 1; use a newer saver or name a new "
         "file"},
        {"ForeignTableOfTheSameName", false,
         [](const std::string& path) { TestDb(path).exec("CREATE TABLE messages (x)"); },
         "it holds another application's data, not this saver's messages; name a new file"},
        {"ForeignMarkOnAnEmptyDatabase", false,
         [](const std::string& path) { TestDb(path).exec("PRAGMA application_id = 42"); },
         "it holds another application's data, not this saver's messages; name a new file"},
        {"NotADatabase", false,
         [](const std::string& path) { std::ofstream(path) << "disk almost full\n"; },
         "file is not a database"},
        {"DamagedSchemaPage", true,
         [](const std::string& path) { overwrite(path, 100, std::string(8, '\xff')); },
         "database disk image is malformed"},
        {"DamagedSchemaText", true,
         [](const std::string& path) {
             const std::string all = readFile(path);
             // Both texts are 12 characters up to the table's name, so only the E of TABLE becomes
             // X: the page stays intact but the stored SQL no longer parses. The schema text must
             // already be in the main file, not just in the log.
             overwrite(path, all.find("CREATE TABLE messages"), "CREATE TABLX");
         },
         "malformed database schema"},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(SqliteAppTest, AFolderIsAFactoryErrorAndStaysEmpty)
{
    std::filesystem::create_directory(path);
    const Finished finished = run("not for this file\nHigh\n!quit\n");
    EXPECT_EQ(finished.status, "exit 1");
    EXPECT_EQ(finished.err,
              "cannot open message database \"" + name + "\": it is a folder; name a file\n");
    // The refusal must come before anything is created inside the folder.
    EXPECT_TRUE(std::filesystem::is_empty(path));
}

} // namespace
