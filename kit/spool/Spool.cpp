#include "kit/spool/Spool.h"

#include "kit/CString.h"
#include "kit/TimeText.h"
#include "kit/sqlite/FileStamp.h"

#include <climits>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace kit::spool {

namespace {

// The mark of a spool (PRAGMA application_id), "apps" in ASCII, and its layout: 2 gave each
// message an identifier, 3 the process and machine it was typed in; an older spool is brought
// to 3 when it is opened.
const std::int32_t spoolId = 0x61707073;
const std::int32_t spoolVersion = 3;
const std::int32_t firstVersion = 1;
const std::int32_t identifiersVersion = 2;
const char* const openFailure = "cannot open the spool";
const std::chrono::milliseconds busyTimeout{5000};
// Space left on the disk for the sender: removing a sent message and the checkpoint that
// follows need room of their own, so a disk is full for new messages a little early.
const unsigned long long reserveBytes = 256ULL * 1024;
// The most text one removal transaction takes away: its log stays near the checkpoint's size.
const std::size_t removalBytes = std::size_t{32} * 1024;
// The sender's log is written back every this many pages while the disk is nearly full, so
// that it stays inside the room the saver's side leaves it; each write-back syncs twice.
const int tightCheckpointPages = 48;
// With this much room on the disk the log may grow to SQLite's own default, 1000 pages (4 MiB)
// before it is written back: a drain of 100,000 messages then syncs a dozen times rather than
// a few hundred.
const int roomyCheckpointPages = 1000;
const unsigned long long roomyDiskBytes = 64ULL * 1024 * 1024;
// And one removal may then take a whole window's text (SyslogForwarder::streamWindow): each
// transaction rewrites a few pages besides the rows' own (the tree's inner pages, the list of
// free ones, the totals), so fewer are cheaper.
const std::size_t roomyRemovalBytes = std::size_t{512} * 1024;
// The log file is cut back to this after a write-back (PRAGMA journal_size_limit): 64 KiB
// on a nearly full disk, as both sides open it; with room, the size the log reaches, so that
// the next removals overwrite it rather than grow it anew, which cost a tenth of each.
const char* const tightLogLimit = "PRAGMA journal_size_limit = 65536";
const char* const roomyLogLimit = "PRAGMA journal_size_limit = 4259840"; // 1040 pages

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
// and through every later step too, so that all have one layout.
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

// Version 2 to 3: each message keeps the process and the machine of the run that spooled
// it. The messages that wait already came from a run nobody knows any more: they keep
// neither (NULL), and are sent with process id 0 and this machine's name.
void addOrigins(const kit::sqlite::Connection& connection)
{
    connection.execute("ALTER TABLE waiting ADD COLUMN pid INTEGER;\n"
                       "ALTER TABLE waiting ADD COLUMN host TEXT;\n"
                       "ALTER TABLE refused ADD COLUMN pid INTEGER;\n"
                       "ALTER TABLE refused ADD COLUMN host TEXT",
                       openFailure);
}

// Brings a spool of version from to this saver's, inside the caller's transaction.
void migrate(const kit::sqlite::Connection& connection, kit::MessageIdSource& ids,
             std::int64_t from)
{
    if (from < identifiersVersion) {
        addIdentifiers(connection, ids);
    }
    if (from < spoolVersion) {
        addOrigins(connection);
    }
    kit::sqlite::writeStamp(connection, spoolId, spoolVersion, openFailure);
}

// A spool kept for another destination: its messages must not go to this one.
std::runtime_error otherDestination(const kit::sqlite::Connection& connection,
                                    const std::string& stored, const std::string& destination)
{
    return connection.error(openFailure, "it keeps messages for " + stored + ", not for " +
                                             destination + "; name another spool file");
}

// Ends the transaction the caller began: committed once work returns, rolled back when it or
// the commit throws, and the error passed on.
template <typename Work>
void commitAfter(const kit::sqlite::Connection& connection, const char* failure, Work work)
{
    try {
        work();
        connection.execute("COMMIT", failure);
    } catch (const std::exception&) {
        sqlite3_exec(connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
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
        migrate(connection, ids, firstVersion);
        connection.execute("COMMIT", openFailure);
        return;
    }
    const std::string stored = storedDestination(connection);
    if (stored != destination) {
        connection.execute("ROLLBACK", openFailure);
        throw otherDestination(connection, stored, destination);
    }
    if (version < spoolVersion) {
        commitAfter(connection, openFailure, [&] { migrate(connection, ids, version); });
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
            throw otherDestination(reader, stored, destination);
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
    // The sender's is set before each removal, after the room on the disk (Spool::remove).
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

// A row's columns as every read takes them.
const char* const rowColumns = "id, time_us, importance, message, message_id, pid, host";
enum Column { Seq, TimeUs, Importance, Message, MessageId, Pid, Host, Columns };

// The longest part of a damaged value a line shows.
const std::size_t shownLimit = 64;
// A machine's name as the kernel keeps it is shorter; DNS allows no longer one.
const std::size_t hostNameLimit = 255;

// A value from the spool file, quoted for a line: a damaged file may hold anything, and the
// line reaches the terminal. Control bytes, quotes and bytes past ASCII are escaped, a long
// value cut.
std::string shown(const std::string& value)
{
    std::string text = "\"";
    for (std::size_t index = 0; index < value.size(); ++index) {
        if (index == shownLimit) {
            text += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(value[index]);
        if (byte < ' ' || byte > '~' || byte == '"' || byte == '\\') {
            std::array<char, sizeof "\\xff"> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
            text += escaped.data();
        } else {
            text += static_cast<char>(byte);
        }
    }
    return text + "\"";
}

// The type of each column of the row, as it is on disk, so that a row damaged there is told
// apart from one that only looks odd: read before anything converts a value.
using Types = std::array<int, Columns>;

Types typesOf(const kit::sqlite::Statement& row)
{
    Types types{};
    for (int column = 0; column < Columns; ++column) {
        types.at(static_cast<std::size_t>(column)) = row.type(column);
    }
    return types;
}

// A column's value as a line shows it: a number as it is, a text or blob quoted, NULL.
std::string valueOf(const kit::sqlite::Statement& row, const Types& types, Column column)
{
    const int type = types.at(column);
    if (type == SQLITE_NULL) {
        return "NULL";
    }
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        return row.text(column);
    }
    return shown(row.text(column));
}

// A time as the spool keeps it: whole microseconds from the epoch.
std::int64_t microsOf(Spool::Clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

Spool::Clock::time_point timeOf(std::int64_t micros)
{
    return Spool::Clock::time_point(
        std::chrono::duration_cast<Spool::Clock::duration>(std::chrono::microseconds(micros)));
}

// The microseconds from the epoch that the clock can hold: a time past them would overflow
// on the way in.
const std::int64_t earliestMicros =
    std::chrono::duration_cast<std::chrono::microseconds>(Spool::Clock::duration::min()).count();
const std::int64_t latestMicros =
    std::chrono::duration_cast<std::chrono::microseconds>(Spool::Clock::duration::max()).count();

std::string clockRange()
{
    const auto day = [](std::int64_t micros) {
        return kit::timeText(timeOf(micros), kit::Zone::Utc).substr(0, sizeof "YYYY-MM-DD" - 1);
    };
    return day(earliestMicros) + " to " + day(latestMicros) + " UTC";
}

// The row the statement stands on as a message; nothing, and why in reason, for a row that
// cannot be one (a spool is a file, and can be damaged or edited by hand).
std::optional<Spooled> entryOf(const kit::sqlite::Statement& row, std::string& reason)
{
    const Types types = typesOf(row);
    Spooled entry;
    entry.seq = row.integer(Seq);
    const std::int64_t micros = row.integer(TimeUs);
    if (types.at(TimeUs) != SQLITE_INTEGER) {
        reason =
            "its time_us " + valueOf(row, types, TimeUs) + " is no whole number of microseconds";
        return std::nullopt;
    }
    if (micros < earliestMicros || micros > latestMicros) {
        reason = "its time_us " + valueOf(row, types, TimeUs) +
                 " is outside the times the clock holds (" + clockRange() + ")";
        return std::nullopt;
    }
    entry.firstTry = timeOf(micros);
    const std::int64_t importance = row.integer(Importance);
    if (types.at(Importance) != SQLITE_INTEGER || importance < ISaver::Low ||
        importance > ISaver::High) {
        reason = "its importance " + valueOf(row, types, Importance) +
                 " is none of 0 (Low), 1 (Middle) and 2 (High)";
        return std::nullopt;
    }
    entry.importance = static_cast<ISaver::ImportanceMessage>(importance);
    if (types.at(Message) != SQLITE_BLOB && types.at(Message) != SQLITE_TEXT) {
        reason = "its message " + valueOf(row, types, Message) + " is no text";
        return std::nullopt;
    }
    entry.text = row.text(Message);
    try {
        if (types.at(MessageId) != SQLITE_TEXT) {
            throw std::runtime_error("not a text");
        }
        entry.id = kit::MessageId::parse(row.text(MessageId));
    } catch (const std::runtime_error&) {
        reason =
            "its message_id " + valueOf(row, types, MessageId) + " is not a message identifier";
        return std::nullopt;
    }
    const std::int64_t processId = row.integer(Pid);
    if (types.at(Pid) != SQLITE_NULL &&
        (types.at(Pid) != SQLITE_INTEGER || processId <= 0 || processId > INT_MAX)) {
        reason = "its pid " + valueOf(row, types, Pid) + " is no process id";
        return std::nullopt;
    }
    entry.origin.processId = static_cast<long>(processId);
    if (types.at(Host) != SQLITE_NULL) {
        entry.origin.hostName = row.text(Host);
        if (types.at(Host) != SQLITE_TEXT ||
            entry.origin.hostName.find('\0') != std::string::npos ||
            entry.origin.hostName.size() > hostNameLimit) {
            reason = "its host " + valueOf(row, types, Host) + " is no machine's name";
            return std::nullopt;
        }
    }
    return entry;
}

// Resets the statement however its run of steps ends: one left in the middle of its rows
// refuses every later binding.
class Rewound {
public:
    explicit Rewound(kit::sqlite::Statement& statement) : statement(statement) {}
    ~Rewound() { statement.reset(); }
    Rewound(const Rewound&) = delete;
    Rewound& operator=(const Rewound&) = delete;
    Rewound(Rewound&&) = delete;
    Rewound& operator=(Rewound&&) = delete;

private:
    kit::sqlite::Statement& statement;
};

// The sender's connection is used by the sender's thread alone, so it takes no lock of its
// own: with one, every column read took and gave back the connection's mutex, an eighth of
// a drain's time. The saver's side keeps it.
int openFlags(Spool::Side side)
{
    return SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW |
           (side == Spool::Side::Sender ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX);
}

} // namespace

Spool::Spool(const std::string& name, const std::string& path, const std::string& destination,
             Side side)
    : name(name), connection(name, judged(name, path, destination), openFlags(side), busyTimeout),
      insert(opened(connection, destination, side, ids),
             "INSERT INTO waiting (time_us, importance, message, message_id, pid, host) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
             "cannot spool the message in"),
      next(
          connection,
          (std::string("SELECT ") + rowColumns + " FROM waiting WHERE id > ?1 ORDER BY id LIMIT ?2")
              .c_str(),
          "cannot read the spool"),
      erase(connection, "DELETE FROM waiting WHERE id = ?1", "cannot remove a sent message from"),
      eraseRange(connection, "DELETE FROM waiting WHERE id BETWEEN ?1 AND ?2",
                 "cannot remove sent messages from"),
      checkpointPages(side == Side::Sender ? tightCheckpointPages : 0), own(kit::thisRun())
{
}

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
    message.origin = own;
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
    insert.bindInteger(1, microsOf(message.firstTry));
    insert.bindInteger(2, static_cast<std::int64_t>(message.importance));
    insert.bindBlob(3, text);
    const std::string identifier = message.id.text(); // bound
    insert.bindText(4, identifier);
    // Left unbound, they are NULL: a message from before the spool kept them.
    const int pidParameter = 5;
    const int hostParameter = 6;
    if (message.origin.processId > 0) {
        insert.bindInteger(pidParameter, message.origin.processId);
    }
    if (!message.origin.hostName.empty()) {
        insert.bindText(hostParameter, message.origin.hostName);
    }
    insert.step();
    connection.writeBack();
}

std::vector<Spooled> Spool::after(std::int64_t seq, const Window& window)
{
    for (;;) {
        std::vector<Unreadable> unreadable;
        std::vector<Spooled> entries;
        {
            const Rewound rewound(next);
            next.bindInteger(1, seq);
            next.bindInteger(2,
                             static_cast<std::int64_t>(std::max<std::size_t>(window.messages, 1)));
            std::size_t bytes = 0;
            while (next.step()) {
                std::optional<Spooled> entry = readable(next, unreadable);
                if (!entry) {
                    continue;
                }
                if (!entries.empty() && bytes + entry->text.size() > window.bytes) {
                    break;
                }
                bytes += entry->text.size();
                entries.push_back(std::move(*entry));
            }
        }
        setAside(unreadable);
        // A window of unreadable rows alone: the messages behind them are read at once.
        if (!entries.empty() || unreadable.empty()) {
            return entries;
        }
    }
}

std::vector<Spooled> Spool::all()
{
    kit::sqlite::Statement rows(
        connection, (std::string("SELECT ") + rowColumns + " FROM waiting ORDER BY id").c_str(),
        "cannot read the spool");
    std::vector<Spooled> entries;
    std::vector<Unreadable> unreadable;
    {
        const Rewound rewound(rows);
        while (rows.step()) {
            if (std::optional<Spooled> entry = readable(rows, unreadable)) {
                entries.push_back(std::move(*entry));
            }
        }
    }
    setAside(unreadable);
    return entries;
}

std::optional<Spooled> Spool::readable(const kit::sqlite::Statement& row,
                                       std::vector<Unreadable>& unreadable)
{
    std::string reason;
    std::optional<Spooled> entry = entryOf(row, reason);
    if (!entry) {
        unreadable.push_back({row.integer(Seq), std::move(reason)});
    }
    return entry;
}

void Spool::setAside(const std::vector<Unreadable>& rows)
{
    for (const Unreadable& row : rows) {
        setAside(row);
    }
}

void Spool::moveToRefused(kit::sqlite::Statement& keep, std::int64_t seq, const char* failure)
{
    connection.execute("BEGIN IMMEDIATE", failure);
    commitAfter(connection, failure, [&] {
        keep.step();
        remove(seq);
    });
}

void Spool::setAside(const Unreadable& row)
{
    const char* const failure = "cannot set aside a row that cannot be read in";
    // Its values go as they are, the time and importance in refused's form where they can be.
    kit::sqlite::Statement keep(
        connection,
        "INSERT INTO refused (time, importance, message, reason, message_id, pid, host) "
        "SELECT coalesce(CASE WHEN typeof(time_us) = 'integer' THEN "
        "strftime('%Y-%m-%d %H:%M:%f', time_us / 1000000.0, 'unixepoch') END, quote(time_us)), "
        "coalesce(CASE WHEN typeof(importance) = 'integer' THEN CASE importance WHEN 0 THEN 'Low' "
        "WHEN 1 THEN 'Middle' WHEN 2 THEN 'High' END END, quote(importance)), "
        "coalesce(message, X''), ?2, message_id, pid, host FROM waiting WHERE id = ?1",
        failure);
    keep.bindInteger(1, row.seq);
    const std::string reason = "cannot be read: " + row.reason; // bound
    keep.bindText(2, reason);
    moveToRefused(keep, row.seq, failure);
    setAsideRows.push_back(row);
}

std::optional<std::string> Spool::takeSetAside()
{
    if (setAsideRows.empty()) {
        return std::nullopt;
    }
    const std::size_t listed = 3;
    std::string rows;
    for (std::size_t index = 0; index < setAsideRows.size() && index < listed; ++index) {
        rows += (index == 0 ? "" : "; ") + std::string("row ") +
                std::to_string(setAsideRows[index].seq) + ": " + setAsideRows[index].reason;
    }
    if (setAsideRows.size() > listed) {
        rows += "; and " + std::to_string(setAsideRows.size() - listed) + " more";
    }
    const bool one = setAsideRows.size() == 1;
    std::string line =
        (one ? std::string("a row") : std::to_string(setAsideRows.size()) + " rows") +
        " of the spool " + kit::quoted(name) + " cannot be read (" + rows +
        "): " + (one ? "it was" : "they were") +
        " set aside in its table \"refused\", and the messages after " + (one ? "it" : "them") +
        " go on";
    setAsideRows.clear();
    return line;
}

void Spool::remove(std::int64_t seq)
{
    erase.bindInteger(1, seq);
    erase.step();
}

void Spool::remove(const std::vector<Removal>& removals)
{
    // A full disk is found out before the log grows: the room is looked at for each answer's
    // removals, and a log past the tight size is written back at the next commit. The
    // saver's side writes its log back after every message.
    std::size_t most = removalBytes;
    if (checkpointPages != 0) {
        struct statvfs disk {};
        const bool roomy =
            statvfs(kit::cString(name, "the spool's name"), &disk) == 0 &&
            static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize > roomyDiskBytes;
        const int pages = roomy ? roomyCheckpointPages : tightCheckpointPages;
        most = roomy ? roomyRemovalBytes : removalBytes;
        if (pages != checkpointPages) {
            sqlite3_wal_autocheckpoint(connection.handle(), pages);
            connection.execute(roomy ? roomyLogLimit : tightLogLimit,
                               "cannot remove sent messages from");
            checkpointPages = pages;
        }
    }
    std::size_t next = 0;
    while (next < removals.size()) {
        std::size_t end = next + 1;
        for (std::size_t bytes = removals[next].bytes;
             end < removals.size() && bytes + removals[end].bytes <= most; ++end) {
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
        "INSERT INTO refused (time, importance, message, reason, message_id, pid, host) "
        "VALUES (strftime('%Y-%m-%d %H:%M:%f', ?1 / 1000000.0, 'unixepoch'), ?2, ?3, ?4, ?5, "
        "(SELECT pid FROM waiting WHERE id = ?6), (SELECT host FROM waiting WHERE id = ?6))",
        failure);
    keep.bindInteger(1, microsOf(entry.firstTry));
    const std::string importance = ISaver::ImportanceMessageToString(entry.importance); // bound
    keep.bindText(2, importance);
    keep.bindBlob(3, entry.text);
    keep.bindText(4, reason);
    const std::string identifier = entry.id.text(); // bound
    const int identifierParameter = 5;
    keep.bindText(identifierParameter, identifier);
    const int seqParameter = 6;
    keep.bindInteger(seqParameter, entry.seq);
    moveToRefused(keep, entry.seq, failure);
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
