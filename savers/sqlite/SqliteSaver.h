#pragma once

#include "include/app/ISaver.h"
#include "kit/saver/OfferedMessage.h"
#include "kit/sqlite/Connection.h"
#include "kit/sqlite/Statement.h"

#include <chrono>
#include <memory>
#include <string>

namespace savers::sqlite {

// Stores each message as one row of the table "messages" in an SQLite database file. A
// returned Save is on disk (WAL journal with synchronous=FULL), and between two Saves nothing
// of it waits beside the file: the -wal lives by the file's name, not with the open file, and
// whoever opens that name next replays it.
class SqliteSaver final : public ISaver {
public:
    // Short: the program retries a failed Save, and while Save waits the dialogue cannot
    // queue the next message.
    static constexpr std::chrono::milliseconds busyTimeout{250};

    // Creates the file when missing. Throws std::runtime_error naming the file for anything it
    // must not or cannot write to, leaving such a file as it was. A file that another process
    // keeps locked past the busy timeout is not refused: the first Save opens it, with the
    // same checks.
    explicit SqliteSaver(std::string fileName);
    ~SqliteSaver() override;
    SqliteSaver(const SqliteSaver&) = delete;
    SqliteSaver& operator=(const SqliteSaver&) = delete;
    SqliteSaver(SqliteSaver&&) = delete;
    SqliteSaver& operator=(SqliteSaver&&) = delete;

    // When the file was renamed, removed or replaced since the last Save, the old file is
    // finished and the name opened afresh, with the same checks as at the start.
    void Save(const std::string& message, ImportanceMessage importance) override;

private:
    void open();
    void followName();
    // Writes the WAL back into the file and empties it, without waiting for readers.
    void checkpoint() const;
    void finish();

    std::string fileName;
    std::unique_ptr<kit::sqlite::Connection> connection;
    std::unique_ptr<kit::sqlite::Statement> insert; // on connection, so reset before it

    // A message whose Save failed keeps the time of its first attempt for the retries.
    kit::OfferedMessage<> offered;
};

} // namespace savers::sqlite
