#include "Spool.h"

#include "CString.h"
#include "FileStamp.h"

#include <algorithm>
#include <stdexcept>
#include <sys/statvfs.h>
#include <utility>

namespace kit::spool {

namespace {

// The mark of a spool (PRAGMA application_id), "apps" in ASCII, and its layout: 2 gave each
// message an identifier; a spool of version 1 is brought to 2 when it is opened.
const std::int32_t spoolId = 0x61707073;
const std::int32_t spoolVersion = 2;
const std::int32_t firstVersion = 1;
const char* const openFailure = "cannot open the spool";
const std::chrono::milliseconds busyTimeout{5000};
// Space left on the disk for the sender: removing a sent message and the checkpoint that
// follows need room of their own, so a disk is full for new messages a little early.
const unsigned long long reserveBytes = 256ULL * 1024;
// The most text one removal transaction takes away: its log stays near the checkpoint's size.
const std::size_t removalBytes = std::size_t{32} * 1024;

const char* const createSql =
    "CREATE TABLE destination (name TEXT NOT NULL);\n"
    "CREATE TABLE waiting (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    time_us INTEGER NOT NULL,\n"
    "    importance INTEGER NOT NULL,\n"
    "    message BLOB NOT NULL\n"
    ");\n"
    "CREATE TABLE totals (messages INTEGER NOT NULL, bytes INTEGER NOT NULL);\n"
    "INSERT INTO totals VALUES (0, 0);\n"
    "CREATE TRIGGER added AFTER INSERT ON waiting BEGIN\n"
    "    UPDATE totals SET messages = messages + 1,\n"
    "        bytes = bytes + length(NEW.message);\n"
    "END;\n"
    "CREATE TRIGGER taken AFTER DELETE ON waiting BEGIN\n"
    "    UPDATE totals SET messages = messages - 1,\n"
    "        bytes = bytes - length(OLD.message);\n"
    "END;\n"
    "CREATE TABLE refused (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    time TEXT NOT NULL,\n"
    "    importance TEXT NOT NULL,\n"
    "    message BLOB NOT NULL,\n"
    "    reason TEXT NOT NULL\n"
    ")";

std::string storedDestination(const kit::sqlite::Connection& connection)
{
    kit::sqlite::Statement query(connection, "SELECT name FROM destination", openFailure);
    return query.step() ? query.text(0) : std::string();
}

// The layout's version: 0 for an empty file, or that of a spool of ours; throws for anything
// else.
std::int64_t checkVersion(const kit::sqlite::Connection& connection)
{
    const kit::sqlite::FileStamp stamp = kit::sqlite::readStamp(connection, openFailure);
    const std::int64_t version = stamp.version;
    if (stamp.empty()) {
        return 0;
    }
    if (stamp.applicationId != spoolId) {
        throw connection.error(openFailure, "it is not a spool of this saver; name a new file");
    }
    if (version < firstVersion || version > spoolVersion) {
        throw connection.error(openFailure, "it has spool version " + std::to_string(version) +
                                                ", which this saver does not know");
    }
    return version;
}

// Version 1 to 2: every message that waits gets an identifier, made now in the order of the
// spool, as if each was spooled again in its turn. A new spool is made as 1 and passes here
// too, so that both have one layout.
void addIdentifiers(const kit::sqlite::Connection& connection, kit::MessageIdSource& ids)
{
    connection.execute("ALTER TABLE waiting ADD COLUMN message_id TEXT;\n"
                       "ALTER TABLE refused ADD COLUMN message_id TEXT",
                       openFailure);
    kit::sqlite::Statement rows(connection, "SELECT id FROM waiting ORDER BY id", openFailure);
    kit::sqlite::Statement give(connection, "UPDATE waiting SET message_id = ?1 WHERE id = ?2",
                                openFailure);
    while (rows.step()) {
        const std::string identifier = ids.next().text(); // bound
        give.bindText(1, identifier);
        give.bindInteger(2, rows.integer(0));
        give.step();
    }
}

void createOrCheck(const kit::sqlite::Connection& connection, const std::string& destination,
                   kit::MessageIdSource& ids)
{
    // BEGIN IMMEDIATE also shows a folder where the -wal file cannot be made.
    connection.execute("BEGIN IMMEDIATE", openFailure);
    const std::int64_t version = checkVersion(connection);
    if (version == 0) {
        connection.execute(createSql, openFailure);
        kit::sqlite::Statement record(connection, "INSERT INTO destination (name) VALUES (?1)",
                                      openFailure);
        record.bindText(1, destination);
        record.step();
        addIdentifiers(connection, ids);
        kit::sqlite::writeStamp(connection, spoolId, spoolVersion, openFailure);
        connection.execute("COMMIT", openFailure);
        return;
    }
    const std::string stored = storedDestination(connection);
    if (stored != destination) {
        connection.execute("ROLLBACK", openFailure);
        throw connection.error(openFailure, "it keeps messages for " + stored + ", not for " +
                                                destination + "; name another spool file");
    }
    if (version == firstVersion) {
        try {
            addIdentifiers(connection, ids);
            kit::sqlite::writeStamp(connection, spoolId, spoolVersion, openFailure);
            connection.execute("COMMIT", openFailure);
        } catch (const std::exception&) {
            sqlite3_exec(connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        return;
    }
    connection.execute("ROLLBACK", openFailure);
}

// Judges the file on a read-only connection before anything writes to it: the switch to WAL
// rewrites the header, and a file that is not a spool of ours must stay as it was. Returns
// path, for the connection that writes.
const std::string& judged(const std::string& name, const std::string& path,
                          const std::string& destination)
{
    const kit::sqlite::Connection reader(name, path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW,
                                         busyTimeout);
    if (checkVersion(reader) != 0) {
        const std::string stored = storedDestination(reader);
        if (stored != destination) {
            throw reader.error(openFailure, "it keeps messages for " + stored + ", not for " +
                                                destination + "; name another spool file");
        }
    }
    return path;
}

const kit::sqlite::Connection& opened(const kit::sqlite::Connection& connection,
                                      const std::string& destination, Spool::Side side,
                                      kit::MessageIdSource& ids)
{
    if (sqlite3_db_readonly(connection.handle(), "main") == 1) {
        throw connection.error(openFailure, "this user may not write it");
    }
    connection.execute("PRAGMA journal_mode = WAL", openFailure);
    // A short log: a checkpoint then needs little room, and the file gives it back after.
    // The sender's removals checkpoint less often: each checkpoint syncs, and its log stays
    // inside the room the saver's side leaves it on a full disk.
    connection.execute(side == Spool::Side::Sender ? "PRAGMA wal_autocheckpoint = 48"
                                                   : "PRAGMA wal_autocheckpoint = 16",
                       openFailure);
    connection.execute("PRAGMA journal_size_limit = 65536", openFailure);
    // A message counts as delivered once added, so the add must survive a power cut; a lost
    // delete only sends a message twice.
    connection.execute(side == Spool::Side::Saver ? "PRAGMA synchronous = FULL"
                                                  : "PRAGMA synchronous = NORMAL",
                       openFailure);
    createOrCheck(connection, destination, ids);
    return connection;
}

} // namespace

Spool::Spool(const std::string& name, const std::string& path, const std::string& destination,
             Side side)
    : name(name),
      connection(name, judged(name, path, destination),
                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX, busyTimeout),
      insert(opened(connection, destination, side, ids),
             "INSERT INTO waiting (time_us, importance, message, message_id) "
             "VALUES (?1, ?2, ?3, ?4)",
             "cannot spool the message in"),
      next(connection,
           "SELECT id, time_us, importance, message, message_id FROM waiting WHERE id > ?1 "
           "ORDER BY id LIMIT ?2",
           "cannot read the spool"),
      erase(connection, "DELETE FROM waiting WHERE id = ?1", "cannot remove a sent message from"),
      eraseRange(connection, "DELETE FROM waiting WHERE id BETWEEN ?1 AND ?2",
                 "cannot remove sent messages from")
{
}

namespace {

Spooled entryOf(const kit::sqlite::Statement& row)
{
    Spooled entry;
    entry.seq = row.integer(0);
    entry.firstTry = Spool::Clock::time_point(std::chrono::duration_cast<Spool::Clock::duration>(
        std::chrono::microseconds(row.integer(1))));
    const std::int64_t importance = row.integer(2);
    entry.importance = importance >= ISaver::Low && importance <= ISaver::High
                           ? static_cast<ISaver::ImportanceMessage>(importance)
                           : ISaver::Middle;
    entry.text = row.text(3);
    entry.id = kit::MessageId::parse(row.text(4));
    return entry;
}

} // namespace

void Spool::checkNotMoved()
{
    int moved = 0;
    if (sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) ==
            SQLITE_OK &&
        moved != 0) {
        throw std::runtime_error("the spool " + kit::quoted(name) +
                                 " was moved or removed while the program ran; put it back "
                                 "or restart the program");
    }
}

void Spool::add(const std::string& text, ISaver::ImportanceMessage importance,
                Clock::time_point time)
{
    Spooled message;
    message.firstTry = time;
    message.importance = importance;
    message.text = text;
    message.id = ids.next();
    add(message);
}

void Spool::add(const Spooled& message)
{
    const std::string& text = message.text;
    checkNotMoved();
    // Pages freed by sent messages are reused before the file grows.
    struct statvfs disk {};
    if (statvfs(kit::cString(name, "the spool's name"), &disk) == 0 &&
        static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize +
                static_cast<unsigned long long>(
                    kit::sqlite::number(connection, "PRAGMA freelist_count", openFailure) *
                    kit::sqlite::number(connection, "PRAGMA page_size", openFailure)) <
            reserveBytes + text.size()) {
        throw std::runtime_error("cannot spool the message in " + kit::quoted(name) +
                                 ": the disk is full");
    }
    insert.bindInteger(1, std::chrono::duration_cast<std::chrono::microseconds>(
                              message.firstTry.time_since_epoch())
                              .count());
    insert.bindInteger(2, static_cast<std::int64_t>(message.importance));
    insert.bindBlob(3, text);
    const std::string identifier = message.id.text(); // bound
    insert.bindText(4, identifier);
    insert.step();
    connection.writeBack();
}

std::vector<Spooled> Spool::after(std::int64_t seq, const Window& window)
{
    next.bindInteger(1, seq);
    next.bindInteger(2, static_cast<std::int64_t>(std::max<std::size_t>(window.messages, 1)));
    std::vector<Spooled> entries;
    std::size_t bytes = 0;
    while (next.step()) {
        Spooled entry = entryOf(next);
        if (!entries.empty() && bytes + entry.text.size() > window.bytes) {
            while (next.step()) {
            }
            break;
        }
        bytes += entry.text.size();
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<Spooled> Spool::all()
{
    kit::sqlite::Statement rows(
        connection, "SELECT id, time_us, importance, message, message_id FROM waiting ORDER BY id",
        "cannot read the spool");
    std::vector<Spooled> entries;
    while (rows.step()) {
        entries.push_back(entryOf(rows));
    }
    return entries;
}

void Spool::remove(std::int64_t seq)
{
    erase.bindInteger(1, seq);
    erase.step();
}

void Spool::remove(const std::vector<Removal>& removals)
{
    std::size_t next = 0;
    while (next < removals.size()) {
        std::size_t end = next + 1;
        for (std::size_t bytes = removals[next].bytes;
             end < removals.size() && bytes + removals[end].bytes <= removalBytes; ++end) {
            bytes += removals[end].bytes;
        }
        // Nothing waits between them: one statement takes them all.
        eraseRange.bindInteger(1, removals[next].seq);
        eraseRange.bindInteger(2, removals[end - 1].seq);
        eraseRange.step();
        next = end;
    }
}

void Spool::refuse(const Spooled& entry, const std::string& reason)
{
    const char* const failure = "cannot move a refused message in";
    kit::sqlite::Statement keep(
        connection,
        "INSERT INTO refused (time, importance, message, reason, message_id) "
        "VALUES (strftime('%Y-%m-%d %H:%M:%f', ?1 / 1000000.0, 'unixepoch'), ?2, ?3, ?4, ?5)",
        failure);
    keep.bindInteger(
        1, std::chrono::duration_cast<std::chrono::microseconds>(entry.firstTry.time_since_epoch())
               .count());
    const std::string importance = ISaver::ImportanceMessageToString(entry.importance); // bound
    keep.bindText(2, importance);
    keep.bindBlob(3, entry.text);
    keep.bindText(4, reason);
    const std::string identifier = entry.id.text(); // bound
    const int identifierParameter = 5;
    keep.bindText(identifierParameter, identifier);
    connection.execute("BEGIN IMMEDIATE", failure);
    try {
        keep.step();
        remove(entry.seq);
        connection.execute("COMMIT", failure);
    } catch (const std::exception&) {
        sqlite3_exec(connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::int64_t Spool::count()
{
    return kit::sqlite::number(connection, "SELECT messages FROM totals", openFailure);
}

std::int64_t Spool::bytes()
{
    return kit::sqlite::number(connection, "SELECT bytes FROM totals", openFailure);
}

} // namespace kit::spool
