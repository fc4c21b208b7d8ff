/*
 * Decides whether a database file can take this saver's messages, and lays out a new one.
 * checkFile reads the file's stamp and reports it as empty or ours, or throws. createSchema
 * repeats that check inside its own transaction before it creates the table and writes the stamp.
 */
#include "savers/sqlite/Schema.h"

#include "kit/sqlite/FileStamp.h"

#include <string>

namespace savers::sqlite {

namespace {

// Laid out as the sqlite3 shell's .schema shows it.
const char* const createSql =
    "CREATE TABLE messages (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    time TEXT NOT NULL,\n"
    "    importance TEXT NOT NULL CHECK (importance IN ('Low', 'Middle', 'High')),\n"
    "    message TEXT NOT NULL\n"
    ")";

} // namespace

FileKind checkFile(const kit::sqlite::Connection& connection)
{
    const kit::sqlite::FileStamp stamp = kit::sqlite::readStamp(connection, openFailure);
    const std::int64_t version = stamp.version;
    // Settled first, so that an empty file is accepted before its id and version are compared.
    if (stamp.empty()) {
        return FileKind::Empty;
    }
    if (stamp.applicationId != applicationId) {
        throw connection.error(openFailure, "it holds another application's data, not this saver's "
                                            "messages; name a new file");
    }
    if (version > schemaVersion) {
        throw connection.error(openFailure, "it has schema version " + std::to_string(version) +
                                                ", newer than this saver's " +
                                                std::to_string(schemaVersion) +
                                                "; use a newer saver or name a new file");
    }
    // Newer versions were refused above, so only lower ones fail here; nothing upgrades them.
    if (version != schemaVersion) {
        throw connection.error(openFailure, "it has schema version " + std::to_string(version) +
                                                ", which this saver does not know");
    }
    return FileKind::Ours;
}

void createSchema(const kit::sqlite::Connection& connection)
{
    // A failure leaves the transaction open; closing the connection rolls it back.
    connection.execute("BEGIN IMMEDIATE", openFailure);
    // Another process may have created the schema before BEGIN IMMEDIATE took the write lock;
    // under the lock the answer holds until the transaction ends.
    if (checkFile(connection) == FileKind::Ours) {
        // Nothing was written, so this only ends the transaction and releases the lock.
        connection.execute("ROLLBACK", openFailure);
        return;
    }
    connection.execute(createSql, openFailure);
    kit::sqlite::writeStamp(connection, applicationId, schemaVersion, openFailure);
    connection.execute("COMMIT", openFailure);
}

} // namespace savers::sqlite
