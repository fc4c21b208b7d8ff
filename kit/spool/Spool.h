#pragma once

#include "include/app/ISaver.h"
#include "kit/MessageId.h"
#include "kit/spool/IForwarder.h"
#include "kit/sqlite/Connection.h"
#include "kit/sqlite/Statement.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kit::spool {

// Messages that wait on disk for a network saver's destination: a SQLite database of their
// own, marked as a spool and bound to one destination. The saver's side adds with synchronous=FULL,
// so an added message survives a power cut; the sender's side reads the oldest and removes it once
// the server has taken it. Each side has a connection of its own, in WAL mode, so that neither
// waits for the other longer than one short transaction.
class Spool {
public:
    using Clock = std::chrono::system_clock;

    enum class Side { Saver, Sender };

    // Opens the spool name, at path (the name resolved and judged by SpoolLock), making the
    // layout in an empty file. The file's identity is read read-only first, so that a file
    // refused is left as it was; a spool of an older layout is brought to this one here, in
    // one transaction (identifiers made for its messages, their origins left unknown). Throws
    // std::runtime_error naming the file for a file that is not a spool, a spool kept for another
    // destination, or one this user may not write.
    Spool(const std::string& name, const std::string& path, const std::string& destination,
          Side side);

    // Durable once it returns, with an identifier made here and this run as its origin. Throws
    // when the disk is full, the file has gone, ...
    void add(const std::string& text, ISaver::ImportanceMessage importance, Clock::time_point time);
    // As add, for a message that has its identifier already (from a spool that lost its name).
    void add(const Spooled& message);
    // The oldest messages after seq, as many as window allows (at least one when any waits),
    // oldest first. A row that cannot be read as a message (a damaged file: a message_id that
    // is none, a time the clock cannot hold, ...) is set aside in the table of refused
    // messages, with the reason, and the ones behind it are read in its place.
    std::vector<Spooled> after(std::int64_t seq, const Window& window);
    // Every message that waits, oldest first; unreadable rows are set aside as by after.
    std::vector<Spooled> all();
    // One line about the rows set aside as unreadable since the last call, naming each and
    // why; nothing when none was.
    std::optional<std::string> takeSetAside();
    void remove(std::int64_t seq);
    // Removes them all, oldest first, consecutive in the spool (no other message waits between
    // two of them), a few at a time in one transaction each: a transaction's log must fit on a
    // nearly full disk, and the log is short again only at the next write.
    struct Removal {
        std::int64_t seq = 0;
        std::size_t bytes = 0; // of its text
    };
    void remove(const std::vector<Removal>& removals);
    // Moves the message to the table of refused messages, with the destination's reason.
    void refuse(const Spooled& entry, const std::string& reason);

    std::int64_t count();
    // The bytes of the texts that wait.
    std::int64_t bytes();

private:
    struct Unreadable {
        std::int64_t seq = 0;
        std::string reason;
    };

    void checkNotMoved();
    // The row as a message; nothing, with the row and why noted in unreadable, for one that
    // cannot be read as one.
    static std::optional<Spooled> readable(const kit::sqlite::Statement& row,
                                           std::vector<Unreadable>& unreadable);
    void setAside(const Unreadable& row);
    void setAside(const std::vector<Unreadable>& rows);
    // Moves the row seq out of the waiting ones in one transaction with keep, the statement
    // that writes it into the table of refused messages.
    void moveToRefused(kit::sqlite::Statement& keep, std::int64_t seq, const char* failure);

    std::string name;
    kit::MessageIdSource ids; // before the connection: opening may migrate, and makes ids
    kit::sqlite::Connection connection;
    kit::sqlite::Statement insert;
    kit::sqlite::Statement next;
    kit::sqlite::Statement erase;
    kit::sqlite::Statement eraseRange;
    int checkpointPages; // the sender's log's write-back size; 0 on the saver's side
    kit::Origin own;     // of the messages this run spools
    std::vector<Unreadable> setAsideRows; // not yet told of
};

} // namespace kit::spool
