#pragma once

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace kit::sqlite {

// One connection to a database file, closed when the object goes. Every connection has a busy
// timeout, so that a file locked by another process fails in bounded time instead of hanging.
class Connection {
public:
    // Opens path, with flags as for sqlite3_open_v2; errors name the file as fileName. Throws
    // std::runtime_error.
    Connection(std::string fileName, const std::string& path, int flags,
               std::chrono::milliseconds busyTimeout);

    // Runs fixed SQL that returns no rows; no caller's text is ever pasted into it. Throws
    // error(failure) when SQLite reports one.
    void execute(const char* sql, const std::string& failure) const;

    // "<failure> "<file>": <SQLite's own text of the last error>".
    [[nodiscard]] std::runtime_error error(const std::string& failure) const;
    [[nodiscard]] std::runtime_error error(const std::string& failure,
                                           const std::string& detail) const;

    // Writes the WAL back into the database and empties it, so that nothing of ours lies
    // beside the name but the database: SQLite ties the WAL to the name, not to the open file,
    // and whoever opens the name next replays a WAL it finds there. It waits for no one (that
    // would hold up the dialogue): a reader's snapshot keeps the frames it may still read,
    // and a later call writes them back. Its failure changes nothing already committed.
    void writeBack() const;

    [[nodiscard]] sqlite3* handle() const { return db.get(); }

private:
    struct Closer {
        void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
    };

    std::string name;
    std::chrono::milliseconds busyTimeout;
    std::unique_ptr<sqlite3, Closer> db;
};

} // namespace kit::sqlite
