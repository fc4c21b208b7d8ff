#include "kit/sqlite/Connection.h"

#include "kit/CString.h"

#include <cerrno>
#include <utility>

namespace kit::sqlite {

namespace {

// The library is built to read "file:" names as URIs and treats ":memory:" and "" specially.
// A name with a folder part is always a plain file, so every name means the file it names.
std::string plainPath(const std::string& fileName)
{
    return !fileName.empty() && fileName.front() == '/' ? fileName : "./" + fileName;
}

} // namespace

Connection::Connection(std::string fileName, const std::string& path, int flags,
                       std::chrono::milliseconds busyTimeout)
    : name(std::move(fileName)), busyTimeout(busyTimeout)
{
    sqlite3* opened = nullptr;
    const std::string plain = plainPath(path);
    const int status =
        sqlite3_open_v2(kit::cString(plain, "the database path"), &opened, flags, nullptr);
    db.reset(opened); // also after a failure: the handle holds the error text until closed
    if (opened == nullptr) {
        throw error("cannot open message database", sqlite3_errstr(status));
    }
    if (status != SQLITE_OK) {
        throw error("cannot open message database");
    }
    sqlite3_busy_timeout(opened, static_cast<int>(busyTimeout.count()));
}

void Connection::writeBack() const
{
    sqlite3_busy_timeout(db.get(), 0);
    sqlite3_wal_checkpoint_v2(db.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db.get(), static_cast<int>(busyTimeout.count()));
}

void Connection::execute(const char* sql, const std::string& failure) const
{
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw error(failure);
    }
}

std::runtime_error Connection::error(const std::string& failure) const
{
    const std::string text = sqlite3_errmsg(db.get());
    const int primary = sqlite3_extended_errcode(db.get()) & 0xff;
    if ((primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN) &&
        sqlite3_system_errno(db.get()) == ENOSPC) {
        // SQLite says only "disk I/O error", where a -wal or -shm cannot be made or grown.
        return error(failure, "the disk is full (" + text + ")");
    }
    switch (sqlite3_extended_errcode(db.get())) {
    case SQLITE_READONLY_DIRECTORY:
    case SQLITE_READONLY_CANTINIT:
    case SQLITE_READONLY_CANTLOCK:
        // SQLite's text blames the database, which may well be writable itself.
        return error(failure, "SQLite cannot make or write its -wal and -shm files beside it (" +
                                  text + "); the folder must be writable for this user");
    default:
        return error(failure, text);
    }
}

std::runtime_error Connection::error(const std::string& failure, const std::string& detail) const
{
    return std::runtime_error(failure + " " + kit::quoted(name) + ": " + detail);
}

} // namespace kit::sqlite
