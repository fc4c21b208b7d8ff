/*
 * Reads and writes the numbers by which a database file identifies itself. The reader fetches each
 * through its own one-value query; the writer sets only the two marks, since the object count
 * follows from the schema.
 */
#include "kit/sqlite/FileStamp.h"

#include "kit/sqlite/Statement.h"

namespace kit::sqlite {

std::int64_t number(const Connection& connection, const char* sql, const std::string& failure)
{
    Statement query(connection, sql, failure);
    // An SQLite error throws inside step, so false means the SQL ran without giving a row.
    if (!query.step()) {
        throw connection.error(failure, std::string(sql) + " gave no value");
    }
    return query.integer(0);
}

FileStamp readStamp(const Connection& connection, const std::string& failure)
{
    FileStamp stamp;
    stamp.applicationId = number(connection, "PRAGMA application_id", failure);
    stamp.version = number(connection, "PRAGMA user_version", failure);
    stamp.objects = number(connection, "SELECT count(*) FROM sqlite_master", failure);
    return stamp;
}

void writeStamp(const Connection& connection, std::int32_t applicationId, std::int32_t version,
                const std::string& failure)
{
    // Fixed numbers of our own, not a caller's text.
    connection.execute(("PRAGMA application_id = " + std::to_string(applicationId)).c_str(),
                       failure);
    connection.execute(("PRAGMA user_version = " + std::to_string(version)).c_str(), failure);
}

} // namespace kit::sqlite
