/*
 * Opens a SQLite database through the C API for a test, runs statements on it and reads results
 * back as raw bytes, so an embedded NUL or a stored blob survives the trip. One connection, opened
 * in the constructor, serves the statements and queries that follow, and a SQLite failure is
 * thrown as std::runtime_error. Separate helpers record a file's bytes with its modification time
 * and can first set that time far back, so that comparing two snapshots shows whether anything
 * wrote in between.
 */
#include "tests/savers/sqlite/SqliteTestDb.h"

#include "kit/TimeText.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>

#include <array>
#include <chrono>
#include <ctime>
#include <stdexcept>

std::string sqliteSaverPath()
{
    return SQLITE_SAVER_PATH;
}

TestDb::TestDb(const std::string& path)
{
    sqlite3* opened = nullptr;
    const int status =
        sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite usually hands out a handle even when opening fails, and it must still be closed.
    // Giving it to its owner before the check means the throw below closes it too.
    db.reset(opened);
    if (status != SQLITE_OK) {
        // The text comes from the status code alone, since the handle can be null when SQLite ran
        // out of memory.
        throw std::runtime_error("test cannot open " + path + ": " + sqlite3_errstr(status));
    }
    // While another connection holds a lock, statements here retry for up to 5000 ms before
    // failing with SQLITE_BUSY.
    sqlite3_busy_timeout(opened, 5000);
}

void TestDb::exec(const std::string& sql) const
{
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(db.get()));
    }
}

namespace {

std::string columnBytes(sqlite3_stmt* statement, int column)
{
    // The blob accessor returns text unconverted too, so both come back byte for byte.
    const void* bytes = sqlite3_column_blob(statement, column);
    // The length is asked for after the pointer, the order SQLite advises, so it describes the
    // value in its final form. SQL NULL and a zero-length blob both give a null pointer and come
    // back as "".
    const int length = sqlite3_column_bytes(statement, column);
    return bytes == nullptr
               ? std::string()
               : std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

} // namespace

std::string TestDb::value(const std::string& sql) const
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(db.get()));
    }
    // Finalizes the statement on every way out, including the throws below.
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw,
                                                                               sqlite3_finalize);
    const int status = sqlite3_step(raw);
    if (status == SQLITE_DONE) {
        return "";
    }
    if (status != SQLITE_ROW) {
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(db.get()));
    }
    return columnBytes(raw, 0);
}

std::vector<StoredRow> TestDb::rows() const
{
    const char* const sql =
        "SELECT id, time, importance, message, typeof(message) FROM messages ORDER BY id";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db.get()));
    }
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw,
                                                                               sqlite3_finalize);
    std::vector<StoredRow> rows;
    int status = SQLITE_ROW;
    // The loop ends on the last row or on an error alike; the check after it keeps a failure
    // halfway from passing as a short result.
    while ((status = sqlite3_step(raw)) == SQLITE_ROW) {
        StoredRow row;
        row.id = sqlite3_column_int64(raw, 0);
        row.time = columnBytes(raw, 1);
        row.importance = columnBytes(raw, 2);
        row.message = columnBytes(raw, 3);
        row.type = columnBytes(raw, 4);
        rows.push_back(row);
    }
    if (status != SQLITE_DONE) {
        throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db.get()));
    }
    return rows;
}

FileSnapshot snapshot(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        throw std::runtime_error("test cannot stat " + path);
    }
    const std::int64_t second = 1000000000;
    // Both parts go into one count of nanoseconds: 2 s and 5 ns give 2000000005.
    return FileSnapshot{readFile(path), status.st_mtim.tv_sec * second + status.st_mtim.tv_nsec};
}

void backdate(const std::string& path)
{
    const std::time_t longAgo = 978307200; // 2001-01-01 00:00:00 UTC
    // utimensat takes the access time first and the modification time second; both are set to the
    // same moment.
    const std::array<timespec, 2> times{timespec{longAgo, 0}, timespec{longAgo, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times.data(), 0) != 0) {
        throw std::runtime_error("test cannot set the time of " + path);
    }
}

std::string utcNow()
{
    return kit::timeText(std::chrono::system_clock::now(), kit::Zone::Utc);
}
