#pragma once

#include "Connection.h"
#include "ISaver.h"
#include "Statement.h"

#include <chrono>
#include <string>

namespace sqlitesaver {

// Stores each message as one row of the table "messages" in an SQLite database file. A
// returned Save is on disk (WAL journal with synchronous=FULL).
class SqliteSaver final : public ISaver {
public:
    // Short: the program retries a failed Save, and while Save waits the dialogue cannot
    // queue the next message.
    static constexpr std::chrono::milliseconds busyTimeout{250};

    // Creates the file when missing. Throws std::runtime_error naming the file for anything it
    // must not write to, leaving such a file as it was.
    explicit SqliteSaver(const std::string& fileName);

    void Save(const std::string& message, ImportanceMessage importance) override;

private:
    Connection connection;
    Statement insert;
};

} // namespace sqlitesaver
