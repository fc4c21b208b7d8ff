#include "Schema.h"

#include "Statement.h"

#include <string>

namespace sqlitesaver {

namespace {

// Laid out as the sqlite3 shell's .schema shows it.
const char* const createSql =
    "CREATE TABLE messages (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    time TEXT NOT NULL,\n"
    "    importance TEXT NOT NULL CHECK (importance IN ('Low', 'Middle', 'High')),\n"
    "    message TEXT NOT NULL\n"
    ")";

std::int64_t number(const Connection& connection, const char* sql)
{
    Statement query(connection, sql, openFailure);
    if (!query.step()) {
        throw connection.error(openFailure, std::string(sql) + " gave no value");
    }
    return query.integer(0);
}

} // namespace

FileKind checkFile(const Connection& connection)
{
    const std::int64_t mark = number(connection, "PRAGMA application_id");
    const std::int64_t version = number(connection, "PRAGMA user_version");
    const std::int64_t objects = number(connection, "SELECT count(*) FROM sqlite_master");
    if (mark == 0 && version == 0 && objects == 0) {
        return FileKind::Empty;
    }
    if (mark != applicationId) {
        throw connection.error(openFailure, "it holds another application's data, not this saver's "
                                            "messages; name a new file");
    }
    if (version > schemaVersion) {
        throw connection.error(openFailure, "it has schema version " + std::to_string(version) +
                                                ", newer than this saver's " +
                                                std::to_string(schemaVersion) +
                                                "; use a newer saver or name a new file");
    }
    if (version != schemaVersion) {
        throw connection.error(openFailure, "it has schema version " + std::to_string(version) +
                                                ", which this saver does not know");
    }
    return FileKind::Ours;
}

void createSchema(const Connection& connection)
{
    // A failure leaves the transaction open; closing the connection rolls it back.
    connection.execute("BEGIN IMMEDIATE", openFailure);
    if (checkFile(connection) == FileKind::Ours) {
        connection.execute("ROLLBACK", openFailure);
        return;
    }
    connection.execute(createSql, openFailure);
    // Fixed numbers of our own, not a caller's text.
    connection.execute(("PRAGMA application_id = " + std::to_string(applicationId)).c_str(),
                       openFailure);
    connection.execute(("PRAGMA user_version = " + std::to_string(schemaVersion)).c_str(),
                       openFailure);
    connection.execute("COMMIT", openFailure);
}

} // namespace sqlitesaver
