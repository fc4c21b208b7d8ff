#include "savers/sqlite/SqliteSaver.h"

#include "kit/CString.h"
#include "kit/SharedFolder.h"
#include "kit/TimeText.h"
#include "kit/sqlite/DatabaseFile.h"
#include "savers/sqlite/Schema.h"
#include "savers/sqlite/TextCheck.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace savers::sqlite {

namespace {

const char* const saveFailure = "cannot save the message to";
// Only the user who runs the program reads or writes a new database, and SQLite gives its
// -wal and -shm the database's own mode: messages may be private.
const mode_t newFileMode = S_IRUSR | S_IWUSR;
// SQLite opens the file, its -wal and its -shm by name. So the name is judged first, links
// and all, and SQLite gets the resolved path with no link left in it to follow.
std::string checkedPath(const std::string& fileName)
{
    kit::cString(fileName, "the database name");
    std::error_code ignored;
    if (std::filesystem::is_directory(fileName, ignored)) {
        // SQLite would only call this a disk I/O error.
        throw std::runtime_error(std::string(openFailure) + " \"" + fileName +
                                 "\": it is a folder; name a file");
    }
    return kit::SharedFolder(fileName, openFailure)
        .prepare(newFileMode, {"-wal", "-shm", "-journal"});
}

// Another process holds a lock that the start waited for as long as the busy timeout: the
// file is someone else's to write for now, not unusable. The line is SQLite's, as for any
// locked delivery.
class Busy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The primary result code in the low byte of an extended one.
const int primaryCode = 0xff;

// Runs one step of the opening on connection, its SQLITE_BUSY thrown as Busy.
template <typename Step>
auto unlessBusy(const kit::sqlite::Connection& connection, Step step) -> decltype(step())
{
    try {
        return step();
    } catch (const std::runtime_error& failure) {
        if ((sqlite3_errcode(connection.handle()) & primaryCode) == SQLITE_BUSY) {
            throw Busy(failure.what());
        }
        throw;
    }
}

// SQLite opens a file this user may not write (mode 0444) read-only without a word; every
// Save would fail. Refused at the start instead.
void refuseReadOnly(const kit::sqlite::Connection& writer)
{
    if (sqlite3_db_readonly(writer.handle(), "main") == 1) {
        throw writer.error(openFailure, "the file is read-only for this user; make it writable "
                                        "or name another file");
    }
}

// A folder where the -wal and -shm cannot be made shows only when a transaction first needs
// them. A writer of another process holds them already: then they can be made, and the
// deliveries wait for that writer as for any lock.
void checkJournalFiles(const kit::sqlite::Connection& writer)
{
    try {
        unlessBusy(writer, [&] { writer.execute("BEGIN IMMEDIATE", openFailure); });
    } catch (const Busy&) {
        return;
    }
    writer.execute("ROLLBACK", openFailure);
}

// Judges an existing file on a read-only connection first: switching to WAL and creating
// the table both write, and a file that is not ours must stay as it was.
std::unique_ptr<kit::sqlite::Connection> openForWriting(const std::string& fileName)
{
    const std::string path = checkedPath(fileName);
    // Judged and closed again before SQLite opens it (a close drops SQLite's locks).
    kit::sqlite::openDatabaseFile(path, openFailure, fileName);
    bool empty = true;
    {
        const kit::sqlite::Connection reader(
            fileName, path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, SqliteSaver::busyTimeout);
        // A rollback journal's writer locks readers out too: then the file cannot be judged
        // yet, and nothing writes to it until it is.
        empty = unlessBusy(reader, [&] { return checkFile(reader) == FileKind::Empty; });
    }
    auto writer = std::make_unique<kit::sqlite::Connection>(
        fileName, path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, SqliteSaver::busyTimeout);
    refuseReadOnly(*writer);
    unlessBusy(*writer, [&] {
        if (empty) {
            createSchema(*writer);
        }
        kit::sqlite::Statement journal(*writer, "PRAGMA journal_mode = WAL", openFailure);
        const std::string mode = journal.step() ? journal.text(0) : std::string();
        if (mode != "wal") {
            throw writer->error(openFailure,
                                "SQLite cannot use a WAL journal here (it stays \"" + mode + "\")");
        }
    });
    checkJournalFiles(*writer);
    // In WAL mode only synchronous=FULL makes a commit durable; NORMAL may lose the last ones.
    writer->execute("PRAGMA synchronous = FULL", openFailure);
    return writer;
}

} // namespace

SqliteSaver::SqliteSaver(std::string fileName) : fileName(std::move(fileName))
{
    try {
        open();
    } catch (const Busy&) {
        // Someone else writes the file now; the program starts, and the first Save opens the
        // name with every check, failing as a locked delivery (retried) while the lock stays.
    }
}

SqliteSaver::~SqliteSaver()
{
    finish();
}

void SqliteSaver::open()
{
    std::unique_ptr<kit::sqlite::Connection> opened = openForWriting(fileName);
    insert = std::make_unique<kit::sqlite::Statement>(*opened, insertSql, saveFailure);
    connection = std::move(opened);
}

void SqliteSaver::checkpoint() const
{
    connection->writeBack();
}

// SQLite's close leaves the WAL of a file that has moved, beside the name it no longer has:
// checkpointed first, every row saved stays in the file itself.
void SqliteSaver::finish()
{
    if (connection == nullptr) {
        return;
    }
    insert.reset();
    checkpoint();
    connection.reset();
}

void SqliteSaver::followName()
{
    if (connection != nullptr) {
        int moved = 0;
        if (sqlite3_file_control(connection->handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) !=
            SQLITE_OK) {
            throw connection->error(saveFailure);
        }
        if (moved == 0) {
            return;
        }
        finish();
    }
    open();
}

void SqliteSaver::Save(const std::string& message, ImportanceMessage importance)
{
    const std::string name = ImportanceMessageToString(importance); // bound, not copied
    const std::string time =
        kit::timeText(offered.offer(message, importance).message.firstTry, kit::Zone::Utc);
    followName();
    insert->bindText(1, time);
    insert->bindText(2, name);
    if (isPlainText(message)) {
        insert->bindText(3, message);
    } else {
        insert->bindBlob(3, message);
    }
    insert->step(); // one statement, so one transaction: the row is there or it is not
    offered.saved();
    // After the commit: a failure here must not fail the Save, or the retry would store the
    // row twice.
    checkpoint();
}

} // namespace savers::sqlite
