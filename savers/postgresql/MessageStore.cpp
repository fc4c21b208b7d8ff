#include "MessageStore.h"

#include "Utf8.h"

#include <climits>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pgsaver {

namespace {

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

std::string thisHost()
{
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) {
        return "";
    }
    return name.data();
}

} // namespace

MessageStore::MessageStore(const Argument& argument, bool startUnreachable)
    : target(argument, Clock::now() + bound),
      tableName((argument.schema.empty() ? "" : quotedIdentifier(argument.schema) + ".") +
                quotedIdentifier(argument.table)),
      insertSql("INSERT INTO " + tableName +
                " (id, first_try, importance, message, message_text, host, pid) VALUES "
                "($1::uuid, $2::timestamptz, $3, $4::bytea, $5, $6, $7::integer) "
                "ON CONFLICT (id) DO NOTHING"),
      place("table " + tableName + " in " + target.description()), hostName(thisHost()),
      processId(std::to_string(getpid()))
{
    try {
        open(Clock::now() + bound);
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
        made = std::make_unique<Connection>(target.options(deadline), deadline, failure);
    } catch (const std::runtime_error& error) {
        throw Unreachable(error.what());
    }
    Destination::check(*made);
    // Save returns once the commit is on the server's disk, whatever the role's default.
    made->run("SET synchronous_commit = on", {}, deadline, failure);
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
        const Result keyed =
            made.run("SELECT 1 FROM pg_index WHERE indrelid = to_regclass($1) AND indisunique "
                     "AND indnkeyatts = 1 AND indkey[0] = 1",
                     {{tableName, false}}, deadline, failure);
        if (!same || PQntuples(keyed.get()) == 0) {
            throw std::runtime_error(
                failure + ": a table of that name exists with other columns or without its "
                          "key on id; it is left as it is: name another table with table=");
        }
    }
    made.run("COMMIT", {}, deadline, failure);
}

void MessageStore::store(const StoredMessage& message)
{
    const Clock::time_point deadline = Clock::now() + bound;
    const std::string failure = "cannot save the message to the " + place;
    try {
        if (connection == nullptr) {
            open(deadline);
        }
        const bool readable = textColumn && message.text.find('\0') == std::string::npos &&
                              Utf8::isValid(message.text);
        connection->run(
            insertSql,
            {{message.id.text(), false},
             {timeText(message.firstTry), false},
             {ISaver::ImportanceMessageToString(message.importance), false},
             {message.text, true},
             {readable ? std::optional<std::string>(message.text) : std::nullopt, false},
             {message.hostName.empty() ? hostName : message.hostName, false},
             {message.processId ? std::to_string(*message.processId) : processId, false}},
            deadline, failure);
    } catch (...) {
        // Whatever the state the connection was left in (a statement half answered, a
        // transaction open), the next attempt starts on a new one.
        connection.reset();
        throw;
    }
}

} // namespace pgsaver
