#include "SqliteSaver.h"

#include "Schema.h"
#include "TextCheck.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sqlitesaver {

namespace {

// Judges an existing file on a read-only connection first: switching to WAL and creating
// the table both write, and a file that is not ours must stay as it was.
Connection openForWriting(const std::string& fileName)
{
    bool empty = true;
    std::error_code ignored;
    if (std::filesystem::is_directory(fileName, ignored)) {
        // SQLite would only call this a disk I/O error.
        throw std::runtime_error(std::string(openFailure) + " \"" + fileName +
                                 "\": it is a folder; name a file");
    }
    if (std::filesystem::exists(fileName, ignored)) {
        const Connection reader(fileName, SQLITE_OPEN_READONLY, SqliteSaver::busyTimeout);
        empty = checkFile(reader) == FileKind::Empty;
    }
    Connection writer(fileName, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      SqliteSaver::busyTimeout);
    if (empty) {
        createSchema(writer);
    }
    {
        Statement journal(writer, "PRAGMA journal_mode = WAL", openFailure);
        const std::string mode = journal.step() ? journal.text(0) : std::string();
        if (mode != "wal") {
            throw writer.error(openFailure,
                               "SQLite cannot use a WAL journal here (it stays \"" + mode + "\")");
        }
    }
    // In WAL mode only synchronous=FULL makes a commit durable; NORMAL may lose the last ones.
    writer.execute("PRAGMA synchronous = FULL", openFailure);
    return writer;
}

} // namespace

SqliteSaver::SqliteSaver(const std::string& fileName)
    : connection(openForWriting(fileName)),
      insert(connection, insertSql, "cannot save the message to")
{
}

void SqliteSaver::Save(const std::string& message, ImportanceMessage importance)
{
    const std::string name = ImportanceMessageToString(importance);
    insert.bindText(1, name);
    if (isPlainText(message)) {
        insert.bindText(2, message);
    } else {
        insert.bindBlob(2, message);
    }
    insert.step(); // one statement, so one transaction: the row is there or it is not
}

} // namespace sqlitesaver
