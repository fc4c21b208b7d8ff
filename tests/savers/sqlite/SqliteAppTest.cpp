// The built program with the SQLite saver as its libsaver.so, run as a child process in a
// folder of its own; the database is read back on the test's own connection.
#include "tests/savers/sqlite/SqliteTestDb.h"
#include "tests/support/FolderWatch.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// The locked-database test waits for this text as its sign that the saver has been set up and the
// database can be opened from outside.
const std::string messagePrompt = "Enter message (Enter \"!quit\" for quit)> ";
// The four characters read as one big-endian number: 0x6170706D is 1634758765. It is a string
// because TestDb::value results are compared as text.
const std::string ourMark = "1634758765"; // "appm"

// What one ended run left behind; status has the form "exit 0".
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

// Gives each test a folder of its own with the saver installed. Tests either call run(input) for a
// whole dialogue, or start() the program, act on the database while it runs, and finish with
// run(app, input).
class SqliteAppTest : public testing::Test {
protected:
    SqliteAppTest() { dir.installPlugin(sqliteSaverPath()); }

    // The program names the database as typed: relative to its folder.
    std::unique_ptr<Process> start() const
    {
        // The folder is the working directory and the name stays relative, so error texts are
        // expected to quote "messages.db" and not a full path. "Middle" is the importance a
        // message gets when its importance line is empty.
        return std::make_unique<Process>(appPath(), std::vector<std::string>{name, "Middle"},
                                         dir.path());
    }

    // The temporary pointer from start() lives until the full expression ends, so the process
    // outlasts the call that uses it.
    Finished run(const std::string& input) const { return run(*start(), input); }

    // Ends the dialogue with input and waits for the program to end.
    static Finished run(Process& app, const std::string& input)
    {
        // Closing stdin after the last write gives the program an end of input even if the text
        // holds no "!quit". The outputs are fetched after the wait, so they cover the whole run.
        app.write(input);
        app.closeStdin();
        Finished finished;
        finished.status = app.wait(20s);
        finished.out = app.out();
        finished.err = app.err();
        return finished;
    }

    // Opens a fresh connection on each call and drops it at once, so it sees only what has been
    // committed and holds no lock afterwards.
    std::vector<std::string> stored() const { return summary(TestDb(path).rows()); }

    // True once the database at path holds count rows, as a reader of its own sees them.
    bool waitForRows(const std::string& file, std::size_t count) const
    {
        // The check is repeated for up to 10 seconds. A missing file or an exception from the
        // reader, as when the table is not there yet, means "not yet" and does not fail the test.
        return watch.waitFor(
            [&] {
                // The error_code overload keeps a failed lookup from throwing, and no connection
                // is opened on a name that does not exist.
                std::error_code ignored;
                if (!fs::exists(file, ignored)) {
                    return false;
                }
                try {
                    // Exact equality: a database that already holds more than count rows never
                    // satisfies the wait, so a message stored twice can end in a timeout.
                    return TestDb(file).rows().size() == count;
                } catch (const std::exception&) {
                    return false; // not made yet
                }
            },
            10s);
    }

    // The order of these members matters: path is built from dir and name, and watch from dir.
    // Destruction runs backwards, so the watch ends before its folder goes.
    TempDir dir;
    const std::string name = "messages.db";
    const std::string path = dir.file(name);
    const FolderWatch watch{dir.path()};
};

// Mode 0600, compared for equality, so one extra group or other bit fails a test.
const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;

// ---- A file that counts as new ----

struct NewFileCase {
    // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    std::string name;
    std::function<void(const std::string& path)> make; // leaves nothing for "missing"
};

// GoogleTest finds this by argument-dependent lookup and prints the name; without it a failure
// would show the raw bytes of the struct. The other PrintTo functions here serve the same end.
void PrintTo(const NewFileCase& param, std::ostream* out)
{
    *out << param.name;
}

class SqliteAppNewFile : public SqliteAppTest, public testing::WithParamInterface<NewFileCase> {};

TEST_P(SqliteAppNewFile, BecomesOursAndTakesTheMessages)
{
    GetParam().make(path);
    // Lines alternate between message and importance. "backup done" is followed by an empty line,
    // so it is expected as Middle, the default from the command line.
    const Finished finished = run("disk almost full\nHigh\nbackup done\n\n!quit\n");
    EXPECT_EQ(finished.status, "exit 0");
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(stored(),
              (std::vector<std::string>{"1 High disk almost full", "2 Middle backup done"}));
    const TestDb db(path);
    // All three settings are kept in the database file itself, so this separate connection sees
    // what the program set and not its own defaults.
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
                                  // Creating and dropping a table leaves a file with a valid
                                  // header and an empty schema, which differs from the zero-byte
                                  // case.
                                  TestDb(path).exec("CREATE TABLE t (x); DROP TABLE t;");
                              }},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST_F(SqliteAppTest, ReopeningADatabaseOfOursAppends)
{
    // The first program has ended before the second starts, so ids 1 and 2 must have been read
    // from the file for "third" to get id 3.
    ASSERT_EQ(run("first\nLow\nsecond\n\n!quit\n").status, "exit 0");
    const Finished again = run("third\nHigh\n!quit\n");
    EXPECT_EQ(again.status, "exit 0");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(stored(),
              (std::vector<std::string>{"1 Low first", "2 Middle second", "3 High third"}));
}

// ---- Another process holds the write lock while messages arrive ----

TEST_F(SqliteAppTest, LockedDatabaseIsRetriedAndEveryRowStoredOnceInOrder)
{
    // The prompt has to come first: only then is the database there with its messages table, so
    // that the second connection can lock it and count its rows.
    const std::unique_ptr<Process> app = start();
    ASSERT_TRUE(app->waitForStdout(messagePrompt, 10s)) << "the factory did not finish";
    const TestDb other(path);
    // Takes the write lock at once instead of at a first write. In WAL mode readers are not held
    // up, so the program meets the lock only when it saves.
    other.exec("BEGIN IMMEDIATE");
    app->write("one\nLow\ntwo\nHigh\nthree\n\n");
    const std::string locked = "cannot save the message to \"" + name + "\": database is locked\n";
    // Two failed attempts show that the program retries and the saver recovers in between.
    ASSERT_TRUE(app->waitForStderr(locked + locked, 20s)) << app->err();
    // Read on the connection that holds the lock: no failed attempt may have left a row behind.
    EXPECT_EQ(other.value("SELECT count(*) FROM messages"), "0");
    other.exec("ROLLBACK");

    // The program is told to quit right after the lock is gone, so rows still waiting have to be
    // stored before it exits.
    app->write("!quit\n");
    app->closeStdin();
    EXPECT_EQ(app->wait(20s), "exit 0");
    // Number of matches times line length equals the whole length only if stderr is nothing but
    // that line. Three lines of 70 bytes must make 210; any other text makes the total larger.
    EXPECT_EQ(countOf(app->err(), locked) * locked.size(), app->err().size())
        << "only lock errors: " << app->err();
    EXPECT_EQ(stored(), (std::vector<std::string>{"1 Low one", "2 High two", "3 Middle three"}));
}

// ---- Another process holds the lock when the program starts ----

struct LockedAtStartCase {
    std::string name;
    // The two modes block at different steps: a WAL writer lets the new program read and check the
    // file, so only the save fails, while an exclusive rollback-journal lock stops the opening
    // too.
    std::string journal; // the file's journal mode while the other process holds it
    std::string failure; // how the line of each locked delivery begins
};

void PrintTo(const LockedAtStartCase& param, std::ostream* out)
{
    *out << param.name;
}

class SqliteAppLockedAtStart : public SqliteAppTest,
                               public testing::WithParamInterface<LockedAtStartCase> {};

// Someone else writing is no reason to refuse the file: the program starts, and its first
// delivery waits for the lock like any later one. A rollback journal's lock keeps even the
// check of the file out, so that check is the first delivery's first step.
TEST_P(SqliteAppLockedAtStart, StartsAndStoresTheRowOnceTheLockIsGone)
{
    const LockedAtStartCase& param = GetParam();
    // Makes a valid database with one row and ends, so no other connection is open when the
    // journal mode is switched next. SQLite cannot leave WAL while another connection uses the
    // file.
    ASSERT_EQ(run("made by the program\nLow\n!quit\n").status, "exit 0");
    const TestDb other(path);
    other.exec("PRAGMA journal_mode = " + param.journal);
    // With a rollback journal this shuts out readers as well; in WAL mode it acts like BEGIN
    // IMMEDIATE and stops writers only.
    other.exec("BEGIN EXCLUSIVE");
    // Counted from when the lock was taken, so it is held for at least 1.5 seconds, however soon
    // the first error line shows up. If that line comes later, sleep_until returns at once.
    const auto release = std::chrono::steady_clock::now() + 1500ms;

    const std::unique_ptr<Process> app = start();
    app->write("held back\nHigh\n");
    const std::string locked = param.failure + " \"" + name + "\": database is locked\n";
    ASSERT_TRUE(app->waitForStderr(locked, 20s)) << app->err();
    // Still only the row from the first run. The holder can read inside its own transaction in
    // both modes.
    EXPECT_EQ(other.value("SELECT count(*) FROM messages"), "1");
    std::this_thread::sleep_until(release);
    other.exec("COMMIT");

    const Finished finished = run(*app, "!quit\n");
    EXPECT_EQ(finished.status, "exit 0");
    EXPECT_EQ(countOf(finished.err, locked) * locked.size(), finished.err.size())
        << "only lock errors: " << finished.err;
    EXPECT_EQ(stored(),
              (std::vector<std::string>{"1 Low made by the program", "2 High held back"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SqliteAppLockedAtStart,
                         testing::ValuesIn(std::vector<LockedAtStartCase>{
                             {"WalWriter", "WAL", "cannot save the message to"},
                             {"RollbackJournalWriter", "DELETE", "cannot open message database"},
                         }),
                         [](const auto& info) { return info.param.name; });

// ---- Files that are not ours to write: a factory error, and the file as it was ----

struct BadFileCase {
    std::string name;
    bool ours; // start from a database the program made
    // Runs after the optional first run has ended, so it changes a file that the program no longer
    // has open.
    std::function<void(const std::string& path)> spoil;
    std::string detail; // what the error says after the file name
};

void PrintTo(const BadFileCase& param, std::ostream* out)
{
    *out << param.name;
}

// Overwrites bytes at offset, as damage from outside would.
void overwrite(const std::string& path, std::size_t offset, const std::string& bytes)
{
    // The replaced stretch is as long as bytes, so as long as it lies within the file, the size
    // and everything after it stay put. An offset past the end makes replace throw
    // std::out_of_range.
    std::string all = readFile(path);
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
    // The snapshot comes last, once the spoiling and the backdating are done, so any difference
    // found later comes from the program's run.
    param.spoil(path);
    backdate(path);
    const FileSnapshot before = snapshot(path);

    const Finished finished = run("not for this file\nHigh\n!quit\n");
    EXPECT_EQ(finished.status, "exit 1");
    // No prompt was printed, so the refusal came before the dialogue began and the message in the
    // input was never asked for.
    EXPECT_EQ(finished.out, "");
    const std::string start = "cannot open message database \"" + name + "\": ";
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // stderr begins with this text.
    EXPECT_EQ(finished.err.rfind(start, 0), 0U) << finished.err;
    EXPECT_NE(finished.err.find(param.detail), std::string::npos) << finished.err;
    // One newline means one line of error: the start is not retried as a locked delivery is.
    EXPECT_EQ(countOf(finished.err, "\n"), 1U) << finished.err;

    EXPECT_TRUE(snapshot(path) == before) << "the file was changed";
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    // A reader of a WAL database may leave the shared-memory and log files, but no frame.
    EXPECT_EQ(std::filesystem::exists(path + "-wal") ? readFile(path + "-wal") : "", "");
}

// Each refusal has a case that differs from an acceptable file in one respect. DamagedSchemaPage
// writes at offset 100, where SQLite's 100-byte file header ends and the first page's b-tree
// header begins, so the file still passes as a database but its schema cannot be read.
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
        {"SecondHardLink", true,
         [](const std::string& path) { std::filesystem::create_hard_link(path, path + "-second"); },
         "it has 2 hard links"},
        {"NotADatabase", false,
         [](const std::string& path) { std::ofstream(path) << "disk almost full\n"; },
         "file is not a database"},
        {"DamagedSchemaPage", true,
         [](const std::string& path) { overwrite(path, 100, std::string(8, '\xff')); },
         "database disk image is malformed"},
        {"DamagedSchemaText", true,
         [](const std::string& path) {
             const std::string all = readFile(path);
             // "CREATE TABLX" has the 12 characters of "CREATE TABLE", so only the SQL text breaks
             // and the page layout holds. If the text were not found, npos as the offset would
             // make overwrite throw, and the case could not pass by changing nothing.
             overwrite(path, all.find("CREATE TABLE messages"), "CREATE TABLX");
         },
         "malformed database schema"},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(SqliteAppTest, AFolderIsAFactoryErrorAndStaysEmpty)
{
    // The folder takes the very name the program is given. It must stay empty, so nothing may be
    // made inside it either.
    std::filesystem::create_directory(path);
    const Finished finished = run("not for this file\nHigh\n!quit\n");
    EXPECT_EQ(finished.status, "exit 1");
    EXPECT_EQ(finished.err,
              "cannot open message database \"" + name + "\": it is a folder; name a file\n");
    EXPECT_TRUE(std::filesystem::is_empty(path));
}

// ---- A new database is the user's alone ----

TEST_F(SqliteAppTest, NewDatabaseAndItsJournalFilesAreOwnerOnlyWhateverTheUmask)
{
    // With no umask, nothing but the modes asked for by the program and SQLite limits the files.
    // The umask belongs to the whole test process, so it is put back as soon as the child has
    // started.
    const mode_t previous = umask(0); // the child inherits it
    const std::unique_ptr<Process> app = start();
    umask(previous);
    app->write("private\n\n");
    // The three files are checked while the program runs, because SQLite deletes the -wal and -shm
    // files when the last connection closes.
    ASSERT_TRUE(waitForRows(path, 1)) << app->err();
    for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
        EXPECT_EQ(fs::status(file).permissions(), ownerOnly) << file;
    }
    EXPECT_EQ(run(*app, "!quit\n").status, "exit 0");
}

// ---- The name renamed or removed while the program runs ----

enum class Move { rename, removal };

// Both moves take the name away from an open database; only after a rename is there an old file
// left to examine.
struct MoveCase {
    std::string name;
    Move move;
};

void PrintTo(const MoveCase& param, std::ostream* out)
{
    *out << param.name;
}

class SqliteAppNameMoved : public SqliteAppTest, public testing::WithParamInterface<MoveCase> {};

TEST_P(SqliteAppNameMoved, LaterRowsGoToANewDatabaseOfTheName)
{
    const std::string old = dir.file("old.db");
    const std::unique_ptr<Process> app = start();
    app->write("one\n\n");
    // The first row must be stored before the move. Otherwise "one" could land in the new database
    // and shift the ids.
    ASSERT_TRUE(waitForRows(path, 1)) << app->err();
    if (GetParam().move == Move::rename) {
        fs::rename(path, old);
    } else {
        fs::remove(path);
    }
    app->write("two\nHigh\n");
    // The name was freed above, so one row under it can only be in a new database; the old file's
    // row cannot satisfy this wait.
    ASSERT_TRUE(waitForRows(path, 1)) << app->err();
    const Finished finished = run(*app, "three\nLow\n!quit\n");
    EXPECT_EQ(finished.status, "exit 0");
    // The change of file is not an error for the user: nothing is reported and no message is lost.
    EXPECT_EQ(finished.err, "");

    // Ids start again at 1 because this is a fresh table.
    EXPECT_EQ(stored(), (std::vector<std::string>{"1 High two", "2 Low three"}));
    EXPECT_EQ(fs::status(path).permissions(), ownerOnly);
    if (GetParam().move == Move::rename) {
        // The renamed file by itself, without whatever lies beside either name.
        const TempDir elsewhere;
        // Only the main file is copied. A row that was still in a -wal file would be missing here,
        // so this shows that "one" had reached the renamed file itself.
        fs::copy_file(old, elsewhere.file("alone.db"));
        EXPECT_EQ(summary(TestDb(elsewhere.file("alone.db")).rows()),
                  std::vector<std::string>{"1 Middle one"});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SqliteAppNameMoved,
                         testing::ValuesIn(std::vector<MoveCase>{
                             {"Rename", Move::rename},
                             {"Removal", Move::removal},
                         }),
                         [](const auto& info) { return info.param.name; });

// Another application's database moved onto the name: refused, untouched, and the message
// waits until the name is free again.
TEST_F(SqliteAppTest, ForeignDatabaseMovedOntoTheNameIsRefusedUntilItIsGone)
{
    const std::string foreign = dir.file("other.db");
    // WAL mode matches the program's own databases, so the journal mode does not tell this one
    // apart; its contents must.
    TestDb(foreign).exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); "
                         "INSERT INTO t VALUES (1), (2);");
    backdate(foreign);
    const FileSnapshot before = snapshot(foreign);

    const std::unique_ptr<Process> app = start();
    app->write("one\n\n");
    ASSERT_TRUE(waitForRows(path, 1)) << app->err();
    // The rename replaces the program's database, and the row "one" goes with it. That is why the
    // final check finds "two" as row 1.
    fs::rename(foreign, path);
    app->write("two\nHigh\n");
    const std::string refused = "cannot open message database \"" + name +
                                "\": it holds another application's data, not this saver's "
                                "messages; name a new file\n";
    // Two refusals in a row show that the message is kept and offered again instead of being
    // dropped after the first.
    ASSERT_TRUE(app->waitForStderr(refused + refused, 20s)) << app->err();
    // Gives the foreign file its old name back and leaves the database name free, so the next
    // attempt can make a new database there.
    fs::rename(path, foreign);
    ASSERT_TRUE(waitForRows(path, 1)) << app->err();
    const Finished finished = run(*app, "!quit\n");
    EXPECT_EQ(finished.status, "exit 0");
    // Stderr may hold any number of refusals, but nothing besides them.
    EXPECT_EQ(countOf(finished.err, refused) * refused.size(), finished.err.size()) << finished.err;

    EXPECT_EQ(stored(), std::vector<std::string>{"1 High two"});
    EXPECT_TRUE(snapshot(foreign) == before) << "the other database was changed";
    EXPECT_EQ(TestDb(foreign).value("SELECT count(*) FROM t"), "2");
}

// ---- Databases this user may not write: refused at the start ----

struct UnwritableCase {
    std::string name;
    std::string file; // as named on the command line, in the test's folder
    // Gets the full path of file and prepares it with its folder. Cases that need a database build
    // on ourDatabaseOfTheOtherUser and then take permissions away.
    std::function<void(const std::string& path)> make;
    std::string status;
    std::string detail; // what the error says after the file name; "" for none
};

void PrintTo(const UnwritableCase& param, std::ostream* out)
{
    *out << param.name;
}

// A database of ours, made by the program run as root, then given to the other user.
void ourDatabaseOfTheOtherUser(const std::string& path)
{
    fs::create_directories(fs::path(path).parent_path());
    giveToOtherUser(fs::path(path).parent_path());
    // The database is made in a separate temporary folder, so the program's side files never
    // appear in the folder under test.
    TempDir maker;
    maker.installPlugin(sqliteSaverPath());
    const std::string made = maker.file("made.db");
    Process app(appPath(), {made, "Low"}, maker.path());
    app.write("made before\n\n!quit\n");
    app.closeStdin();
    // A fatal assertion leaves only this function, not the test; the caller's
    // ASSERT_NO_FATAL_FAILURE is what stops the test.
    ASSERT_EQ(app.wait(20s), "exit 0") << app.err();
    // Copied after the program has ended: only the main file is taken, and rows still in a -wal
    // file would be left behind.
    fs::copy_file(made, path);
    giveToOtherUser(path);
}

class SqliteAppUnwritable : public SqliteAppTest,
                            public testing::WithParamInterface<UnwritableCase> {};

TEST_P(SqliteAppUnwritable, IsRefusedAtTheStartAndLeftAsItWas)
{
    const UnwritableCase& param = GetParam();
    // The build tree may lie where the other user cannot reach (under /root, say): the program
    // and the saver are copied into the folder it runs in.
    const std::string ownApp = dir.file("app");
    fs::copy_file(appPath(), ownApp);
    // copy_file refuses a target that exists, so the saver installed by the fixture is removed
    // first.
    fs::remove(dir.file("libsaver.so"));
    fs::copy_file(sqliteSaverPath(), dir.file("libsaver.so"));
    const std::vector<std::string> command = asOtherUser({ownApp, param.file, "Middle"});
    // An empty command means that the user cannot be switched here. This must be tested before
    // front() is called below.
    if (command.empty()) {
        GTEST_SKIP() << "needs root and setpriv to run the program as another user";
    }
    // Mode 0755: the other user can enter the folder and read the program, but cannot create files
    // directly in it. Each case sets the rights of its own subfolder.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const std::string file = dir.file(param.file);
    ASSERT_NO_FATAL_FAILURE(param.make(file));
    const bool existed = fs::exists(file);
    // The empty snapshot only fills the place; it is compared only if the file existed.
    const FileSnapshot before = existed ? snapshot(file) : FileSnapshot{};

    Process app(command.front(), {command.begin() + 1, command.end()}, dir.path());
    app.write("for the database\nHigh\n!quit\n");
    app.closeStdin();
    EXPECT_EQ(app.wait(20s), param.status);
    // An empty detail marks the case that must succeed. It shows that the other user can run the
    // program at all, so the refusals are due to the permissions taken away.
    if (param.detail.empty()) {
        EXPECT_EQ(app.err(), "");
        EXPECT_EQ(summary(TestDb(file).rows()),
                  (std::vector<std::string>{"1 Low made before", "2 High for the database"}));
        return;
    }
    EXPECT_EQ(app.err(),
              "cannot open message database \"" + param.file + "\": " + param.detail + "\n");
    // A refused start may not leave a new file behind where there was none.
    EXPECT_EQ(fs::exists(file), existed);
    if (existed) {
        EXPECT_TRUE(snapshot(file) == before) << "the file was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SqliteAppUnwritable,
    testing::ValuesIn(std::vector<UnwritableCase>{
        {"WritableForTheUser", "db/messages.db", ourDatabaseOfTheOtherUser, "exit 0", ""},
        {"ReadOnlyFile", "db/messages.db",
         [](const std::string& path) {
             // The file ends with mode 0444 in a folder its user can write to, so only the file's
             // own mode can cause the refusal.
             ourDatabaseOfTheOtherUser(path);
             fs::permissions(path, fs::perms::owner_read | fs::perms::group_read |
                                       fs::perms::others_read);
         },
         "exit 1", "the file is read-only for this user; make it writable or name another file"},
        {"FolderWithoutWriteForItsJournal", "db/messages.db",
         [](const std::string& path) {
             // Here the file keeps its mode and the folder becomes 0500. A WAL database needs its
             // -wal and -shm files beside it, and creating them takes write permission on the
             // folder.
             ourDatabaseOfTheOtherUser(path);
             fs::permissions(fs::path(path).parent_path(),
                             fs::perms::owner_read | fs::perms::owner_exec);
         },
         "exit 1",
         "SQLite cannot make or write its -wal and -shm files beside it (attempt to write a "
         "readonly database); the folder must be writable for this user"},
        {"NewFileInAFolderWithoutWrite", "db/messages.db",
         [](const std::string& path) {
             // No database is made, so the run has to fail at creating one, and the test then
             // checks that the name is still missing.
             fs::create_directory(fs::path(path).parent_path());
             giveToOtherUser(fs::path(path).parent_path());
             fs::permissions(fs::path(path).parent_path(),
                             fs::perms::owner_read | fs::perms::owner_exec);
         },
         "exit 1", "Permission denied"},
    }),
    [](const auto& info) { return info.param.name; });

// ---- Links and files that another user planted in a shared folder (/tmp) ----

struct PlantedCase {
    std::string name;
    // Gets the shared folder and the full path of a file outside it, which the link cases use as
    // their target.
    std::function<void(const std::string& shared, const std::string& outside)> plant;
    std::string detail; // "" when the program must use the name
};

void PrintTo(const PlantedCase& param, std::ostream* out)
{
    *out << param.name;
}

class SqliteAppPlanted : public SqliteAppTest, public testing::WithParamInterface<PlantedCase> {};

TEST_P(SqliteAppPlanted, IsRefusedUnlessItsOwnerIsTrusted)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant files as another user";
    }
    const std::string shared = makeSharedFolder(dir, "shared");
    // An empty file counts as a new database, so a link followed to it would be filled. Its size
    // staying 0 therefore shows that the target was not written.
    const std::string outside = dir.file("outside.db"); // an empty file of root's
    std::ofstream(outside).close();
    GetParam().plant(shared, outside);
    const std::string file = "shared/" + name;

    // Started directly instead of through start(), because the name on the command line leads
    // through the shared folder.
    Process app(appPath(), {file, "Middle"}, dir.path());
    const Finished finished = run(app, "x\n\n!quit\n");
    if (GetParam().detail.empty()) {
        EXPECT_EQ(finished.status, "exit 0");
        EXPECT_EQ(finished.err, "");
        // The row is read from outside.db, which shows that the link was followed and not replaced
        // by a file of its own.
        EXPECT_EQ(summary(TestDb(outside).rows()), std::vector<std::string>{"1 Middle x"});
        return;
    }
    EXPECT_EQ(finished.status, "exit 1");
    EXPECT_EQ(finished.err,
              "cannot open message database \"" + file + "\": " + GetParam().detail + "\n");
    EXPECT_EQ(fs::file_size(outside), 0U) << "the link's target was written";
    EXPECT_FALSE(fs::exists(shared + "/" + name + "-shm")) << "SQLite opened the name";
}

const std::string otherUid = "(uid " + std::to_string(otherUser) + ")";

INSTANTIATE_TEST_SUITE_P(
    Cases, SqliteAppPlanted,
    testing::ValuesIn(std::vector<PlantedCase>{
        {"LinkOfAnotherUser",
         [](const std::string& shared, const std::string& outside) {
             // The target stays root's, the user running the program, so the refusal must rest on
             // who owns the link.
             fs::create_symlink(outside, shared + "/messages.db");
             giveToOtherUser(shared + "/messages.db");
         },
         "it is a link of another user " + otherUid +
             " in the shared folder \"shared\", where such links are not followed; remove it "
             "or name another file"},
        {"DatabaseOfAnotherUser",
         [](const std::string& shared, const std::string& /*outside*/) {
             // An empty file would otherwise be taken as a new database, so its owner is the only
             // reason to refuse it.
             std::ofstream{shared + "/messages.db"};
             giveToOtherUser(shared + "/messages.db");
         },
         "it is a file of another user " + otherUid +
             " in the shared folder \"shared\", where such files are not opened; remove it or "
             "name another file"},
        {"WalOfAnotherUser",
         [](const std::string& shared, const std::string& /*outside*/) {
             // Only the log file is planted and the database name itself is free, so the files
             // beside the name have to be checked too.
             std::ofstream{shared + "/messages.db-wal"};
             giveToOtherUser(shared + "/messages.db-wal");
         },
         "\"messages.db-wal\" beside it is a file of another user " + otherUid +
             " in the shared folder \"shared\", where such files are not opened; remove it or "
             "name another file"},
        {"OwnLinkIsFollowed",
         [](const std::string& shared, const std::string& outside) {
             // The same link as in the first case, but left to the user who runs the program; the
             // owner alone changes the outcome.
             fs::create_symlink(outside, shared + "/messages.db");
         },
         ""},
    }),
    [](const auto& info) { return info.param.name; });

} // namespace
