#pragma once

#include "Connection.h"
#include "ISaver.h"
#include "Statement.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Messages that wait on disk for the syslog server: a SQLite database of their own, marked as
// a spool and bound to one destination. The saver's side adds with synchronous=FULL, so an
// added message survives a power cut; the sender's side reads the oldest and removes it once
// the server has taken it. Each side has a connection of its own, in WAL mode, so that neither
// waits for the other longer than one short transaction.
class Spool {
public:
    using Clock = std::chrono::system_clock;

    struct Entry {
        std::int64_t id = 0;
        Clock::time_point time; // of the first Save call for the message
        ISaver::ImportanceMessage importance = ISaver::Low;
        std::string text;
    };

    enum class Side { Saver, Sender };

    // Opens the spool name, at path (the name resolved and judged by SpoolLock), making the
    // layout in an empty file. The file's identity is read read-only first, so that a file
    // refused is left as it was. Throws std::runtime_error naming the file for a file that is
    // not a spool, a spool kept for another destination, or one this user may not write.
    Spool(const std::string& name, const std::string& path, const std::string& destination,
          Side side);

    // Durable once it returns. Throws when the disk is full, the file has gone, ...
    void add(const std::string& text, ISaver::ImportanceMessage importance, Clock::time_point time);
    std::optional<Entry> oldest();
    // Every message that waits, oldest first.
    std::vector<Entry> all();
    void remove(std::int64_t entryId);
    // Moves the message to the table of refused messages, with the server's reason.
    void refuse(const Entry& entry, const std::string& reason);

    std::int64_t count();
    // The bytes of the texts that wait.
    std::int64_t bytes();

private:
    void checkNotMoved();

    std::string name;
    kit::sqlite::Connection connection;
    kit::sqlite::Statement insert;
    kit::sqlite::Statement first;
    kit::sqlite::Statement erase;
};
