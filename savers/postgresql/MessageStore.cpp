#include "savers/postgresql/MessageStore.h"

#include "kit/Utf8.h"
#include "kit/saver/Message.h"

#include <array>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace savers::postgresql {

namespace {

const char* const temporaryTable =
    "a temporary table (in pg_temp) goes with the connection, and its rows with it; name a "
    "table of an ordinary schema";

// No connection could be made: the lookup, the connection, TLS or authentication failed.
class Unreachable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The columns in order, as format_type names them.
const std::vector<std::pair<std::string, std::string>> columns = {
    {"id", "uuid"},           {"first_try", "timestamp with time zone"},
    {"importance", "text"},   {"message", "bytea"},
    {"message_text", "text"}, {"host", "text"},
    {"pid", "integer"}};

// Names and order must stay in step with columns above, which prepareTable compares with an
// existing table. There the types are spelled as format_type prints them: timestamptz here is
// "timestamp with time zone" there.
std::string createSql(const std::string& table)
{
    return "CREATE TABLE IF NOT EXISTS " + table +
           " (id uuid PRIMARY KEY, first_try timestamptz NOT NULL, importance text NOT NULL "
           "CHECK (importance IN ('Low', 'Middle', 'High')), message bytea NOT NULL, "
           "message_text text, host text NOT NULL, pid integer NOT NULL)";
}

// UTC with microseconds, as timestamptz reads it.
std::string timeText(std::chrono::system_clock::time_point moment)
{
    using std::chrono::microseconds;
    // Rounded down, so that a moment before 1970 gets a fraction that counts up.
    const microseconds sinceEpoch = std::chrono::floor<microseconds>(moment.time_since_epoch());
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto whole = static_cast<std::time_t>(seconds.count());
    std::tm parts{};
    gmtime_r(&whole, &parts);
    std::array<char, sizeof "YYYY-MM-DD HH:MM:SS"> date{};
    std::strftime(date.data(), date.size(), "%Y-%m-%d %H:%M:%S", &parts);
    std::string fraction = std::to_string((sinceEpoch - seconds).count());
    fraction.insert(0, std::string("000000").substr(fraction.size()));
    return std::string(date.data()) + "." + fraction + "+00";
}

} // namespace

MessageStore::MessageStore(const Argument& argument, bool startUnreachable, ISaverNews* news)
    : MessageStore(argument, startUnreachable, news, Clock::now() + bound)
{
}

MessageStore::MessageStore(const Argument& argument, bool startUnreachable, ISaverNews* news,
                           Clock::time_point deadline)
    : notices(news), target(argument, deadline, notices),
      tableName((argument.schema.empty() ? "" : quotedIdentifier(argument.schema) + ".") +
                quotedIdentifier(argument.table)),
      insertSql("INSERT INTO " + tableName +
                " (id, first_try, importance, message, message_text, host, pid) VALUES "
                "($1::uuid, $2::timestamptz, $3, $4::bytea, $5, $6, $7::integer) "
                "ON CONFLICT (id) DO NOTHING"),
      place("table " + tableName + " in " + target.description()), hostName(kit::thisRun().hostName)
{
    if (argument.schema == "pg_temp" || argument.schema.rfind("pg_temp_", 0) == 0) {
        throw std::runtime_error("cannot use the " + place + ": " + temporaryTable);
    }
    try {
        open(deadline);
    } catch (const Unreachable&) {
        if (!startUnreachable) {
            throw;
        }
    }
}

void MessageStore::open(Clock::time_point deadline)
{
    const std::string failure = "cannot connect to the " + target.description();
    std::unique_ptr<Connection> made;
    try {
        made = std::make_unique<Connection>(target.options(deadline), deadline, failure, notices);
    } catch (const PeerRefused&) {
        throw; // not unreachable: the next try meets the same certificate
    } catch (const std::runtime_error& error) {
        std::string reason = error.what();
        if (reason.find("no password supplied") != std::string::npos) {
            reason += "; " + target.passwordAdvice();
        }
        if (reason.find("too many clients already") != std::string::npos ||
            reason.find("remaining connection slots are reserved") != std::string::npos ||
            reason.find("no more connections allowed") != std::string::npos) {
            reason += "; the server has no connection slot left: put a connection pooler "
                      "(PgBouncer in transaction mode) in front of it, or raise its "
                      "max_connections";
        }
        if (reason.find("could not load private key") != std::string::npos) {
            reason += "; an encrypted key needs its pass phrase as sslpassword, in a service "
                      "file (PGSERVICEFILE) rather than on the command line";
        }
        throw Unreachable(reason);
    }
    Destination::check(*made);
    const char* encoding = PQparameterStatus(made->handle(), "server_encoding");
    textColumn = encoding != nullptr && std::string(encoding) == "UTF8";
    prepareTable(*made, deadline);
    connection = std::move(made);
}

// Two programs that create the same table at once collide in pg_type (a unique violation)
// despite IF NOT EXISTS: an advisory lock on the table's name, taken in the same transaction,
// puts them one after the other, and the columns are judged under it too.
void MessageStore::prepareTable(Connection& made, Clock::time_point deadline) const
{
    const std::string failure = "cannot use the " + place;
    made.run("BEGIN", {}, deadline, failure);
    made.run("SELECT pg_advisory_xact_lock(hashtext($1))", {{tableName, false}}, deadline, failure);
    const Result found =
        made.run("SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a "
                 "WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped "
                 "ORDER BY a.attnum",
                 {{tableName, false}}, deadline, failure);
    const int rows = PQntuples(found.get());
    if (rows == 0) {
        made.run(createSql(tableName), {}, deadline, failure);
    } else {
        bool same = rows == static_cast<int>(columns.size());
        for (int row = 0; same && row < rows; ++row) {
            const auto& column = columns[static_cast<std::size_t>(row)];
            same = column.first == PQgetvalue(found.get(), row, 0) &&
                   column.second == PQgetvalue(found.get(), row, 1);
        }
        if (!same) {
            throw std::runtime_error(
                failure + ": a table of that name exists with other columns or without its "
                          "key on id; it is left as it is: name another table with table=");
        }
    }
    judgeTable(made, deadline, failure);
    made.run("COMMIT", {}, deadline, failure);
}

// A table whose rows a crash or the connection's end takes, or without the key ON CONFLICT (id)
// needs, is refused before any row goes in: the first would lose messages said to be saved,
// the second fail every INSERT.
void MessageStore::judgeTable(Connection& made, Clock::time_point deadline,
                              const std::string& failure) const
{
    const Result kind = made.run("SELECT relpersistence FROM pg_class WHERE oid = to_regclass($1)",
                                 {{tableName, false}}, deadline, failure);
    const std::string persistence = PQntuples(kind.get()) == 1 ? PQgetvalue(kind.get(), 0, 0) : "";
    if (persistence == "t") {
        throw std::runtime_error(failure + ": " + temporaryTable);
    }
    if (persistence == "u") {
        throw std::runtime_error(failure +
                                 ": it is UNLOGGED: a crash of the server empties it, and a "
                                 "standby never gets its rows; ALTER TABLE ... SET LOGGED, or "
                                 "name another table with table=");
    }
    // Every unique index that has id among its keys, with what keeps ON CONFLICT (id) from
    // using it: it must be valid, immediate, whole and on the column id alone.
    const Result keys =
        made.run("SELECT NOT i.indisvalid, NOT i.indimmediate, i.indpred IS NOT NULL, "
                 "i.indnkeyatts <> 1 OR i.indexprs IS NOT NULL OR i.indkey[0] <> 1 "
                 "FROM pg_index i WHERE i.indrelid = to_regclass($1) AND i.indisunique "
                 "AND (1 = ANY (i.indkey::int2[]) OR i.indexprs IS NOT NULL)",
                 {{tableName, false}}, deadline, failure);
    std::string why = "it has no unique index on id";
    for (int row = 0; row < PQntuples(keys.get()); ++row) {
        const auto isTrue = [&keys, row](int column) {
            return std::string(PQgetvalue(keys.get(), row, column)) == "t";
        };
        if (isTrue(0)) {
            why = "its unique index on id is not valid (a CREATE INDEX CONCURRENTLY that failed)";
        } else if (isTrue(1)) {
            why = "its unique key on id is DEFERRABLE, which ON CONFLICT cannot use";
        } else if (isTrue(2)) {
            why = "its unique index on id is partial (WHERE ...), which ON CONFLICT (id) cannot "
                  "use";
        } else if (isTrue(3)) {
            why = "its unique index is on more than the column id, or on an expression, which "
                  "ON CONFLICT (id) cannot use";
        } else {
            return;
        }
    }
    throw std::runtime_error(failure + ": " + why +
                             "; the saver needs a primary key (or UNIQUE) on id alone, or name "
                             "another table with table=");
}

void MessageStore::store(const kit::Message& message)
{
    const Clock::time_point deadline = Clock::now() + bound;
    const std::string failure = "cannot save the message to the " + place;
    try {
        if (connection == nullptr) {
            open(deadline);
        }
        const bool readable = textColumn && message.text.find('\0') == std::string::npos &&
                              Utf8::isValid(message.text);
        // Save returns once the commit is on the server's disk (and, with synchronous
        // replication, on the standby's), whatever the role's default or what another client of
        // a pooler's server connection set: SET LOCAL holds for this transaction alone, and
        // leaves nothing on a session a pooler hands to others.
        // The parameters point at these and at the message: they outlive the statements.
        const std::string identifier = message.id.text();
        const std::string firstTry = timeText(message.firstTry);
        const std::string importance = ISaver::ImportanceMessageToString(message.importance);
        const std::string& host =
            message.origin.hostName.empty() ? hostName : message.origin.hostName;
        const std::string pid = std::to_string(message.origin.processId);
        const std::vector<Statement> statements{
            {"BEGIN", {}},
            {"SET LOCAL synchronous_commit = on", {}},
            {insertSql,
             {{identifier, false},
              {firstTry, false},
              {importance, false},
              {message.text, true},
              readable ? Parameter(message.text, false) : Parameter(),
              {host, false},
              {pid, false}}},
            {"COMMIT", {}}};
        try {
            try {
                connection->runPipeline(statements, deadline, failure);
            } catch (const ReadOnlySession&) {
                // A standby, or a primary made read-only, since the connection was made: this
                // connection will never store. A new one goes to the host that takes writes
                // now (target_session_attrs=read-write), within the same bound.
                connection.reset();
                open(deadline);
                connection->runPipeline(statements, deadline, failure);
            }
        } catch (const AnswerLost& lost) {
            throw ISaver::MaybeSaved(std::string(lost.what()) +
                                         "; the message left, and may have been stored",
                                     message.id.text());
        }
    } catch (...) {
        // Whatever the state the connection was left in (a statement half answered, a
        // transaction open), the next attempt starts on a new one.
        connection.reset();
        throw;
    }
}

} // namespace savers::postgresql
