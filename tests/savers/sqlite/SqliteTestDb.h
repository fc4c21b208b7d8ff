#pragma once

#include <sqlite3.h>

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The SQLite saver as a test plug-in path, filled in by the test CMake.
std::string sqliteSaverPath();

// One row of the saver's table as read back.
struct StoredRow {
    std::int64_t id = 0;
    std::string time;
    std::string importance;
    std::string message;
    std::string type; // typeof(message): "text" or "blob"
};

// The tests' own connection, on SQLite's C API rather than the saver's wrappers, to set files
// up and to read back what the saver wrote. Every SQLite error throws std::runtime_error.
class TestDb {
public:
    explicit TestDb(const std::string& path);

    void exec(const std::string& sql) const;
    // The first column of the first row as text; "" when there is no row.
    std::string value(const std::string& sql) const;
    std::vector<StoredRow> rows() const;

private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };

    std::unique_ptr<sqlite3, Closer> db;
};

// A file's bytes and modification time, to show that nothing wrote to it.
struct FileSnapshot {
    std::string bytes;
    std::int64_t mtimeNs = 0;

    bool operator==(const FileSnapshot& other) const
    {
        return bytes == other.bytes && mtimeNs == other.mtimeNs;
    }
};

FileSnapshot snapshot(const std::string& path);
// Sets the file's modification time to a fixed day long past, so any write would show.
void backdate(const std::string& path);
// The current UTC time as the saver writes it, "YYYY-MM-DD HH:MM:SS.mmm".
std::string utcNow();
