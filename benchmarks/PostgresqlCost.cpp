// The PostgreSQL saver's Save against the same INSERT ... ON CONFLICT done by hand with libpq
// over the same socket, in turns in one run; then the cost of a new connection with and without
// TLS. postgresql_cost.sh starts the server it measures against.
//   postgresql_cost SOCKET_FOLDER PORT CA_FILE [ROUNDS]
#include "kit/MessageId.h"
#include "savers/postgresql/Argument.h"
#include "savers/postgresql/PostgresqlSaver.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// Counted in double, so fractions of a microsecond survive: 1500 ns becomes 1.5.
double micros(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

// Shares from 0 to 1 for percentile, where 0 would pick the smallest value and 1 the largest.
const double median = 0.5;
const double p90 = 0.9;
const double p99 = 0.99;
// How many connections are timed for each kind, whatever ROUNDS says.
const int connections = 200;

// The value below which share of the sorted values lie.
double percentile(const std::vector<double>& sorted, double share)
{
    // The index is rounded down, with no interpolation: of 2000 values, 0.5 picks index 999 (from
    // 999.5) and 0.99 picks index 1979 (from 1979.01). The values must be sorted and not empty, as
    // size() - 1 would wrap round at zero.
    return sorted[static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1))];
}

// Takes its own copy to sort, so the caller's vector keeps its order. At least one value is needed
// for front and back.
void print(const char* what, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::printf("  %-18s min %7.1f  median %7.1f  p90 %7.1f  p99 %7.1f  max %7.1f us\n", what,
                values.front(), percentile(values, median), percentile(values, p90),
                percentile(values, p99), values.back());
}

Connection connect(const std::string& conninfo)
{
    // PQconnectdb hands back an object even when the connection fails, and that too must go to
    // PQfinish. Owning it before the status check covers the throw below, which copies the error
    // text before the object is freed.
    Connection connection(PQconnectdb(conninfo.c_str()), &PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        throw std::runtime_error(PQerrorMessage(connection.get()));
    }
    return connection;
}

// For statements that return no rows: a SELECT ends with PGRES_TUPLES_OK and would throw here. A
// null result from PQexec counts as a failure as well, since PQresultStatus reports it as a fatal
// error.
void execute(PGconn* connection, const std::string& sql)
{
    const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection, sql.c_str()),
                                                               &PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        throw std::runtime_error(PQerrorMessage(connection));
    }
}

// The median time to open a connection, in microseconds. Each connection is closed at the end of
// its round, after the time is taken, so closing is not in the figure. With 200 rounds the value
// at index 100 is returned; rounds must be above zero.
double connectionCost(const std::string& conninfo, int rounds)
{
    std::vector<double> took;
    for (int i = 0; i < rounds; ++i) {
        const auto begun = Clock::now();
        const Connection connection = connect(conninfo);
        took.push_back(micros(Clock::now() - begun));
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
}

} // namespace

// Exits with 2 on missing arguments, 1 when a step in the try block throws and 0 otherwise; the
// measured ratios do not affect the status.
int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: postgresql_cost SOCKET_FOLDER PORT CA_FILE [ROUNDS]\n");
        return 2;
    }
    const std::string socket = argv[1];
    const std::string port = argv[2];
    const std::string authority = argv[3];
    const int rounds = argc > 4 ? std::stoi(argv[4]) : 2000;
    try {
        // Made before the connection by hand, because by_hand is later modelled on this saver's
        // table, by_saver.
        savers::postgresql::PostgresqlSaver saver(
            savers::postgresql::parseArgument("postgresql:///bench?host=" + socket +
                                              "&port=" + port + "&user=postgres&table=by_saver"));
        // libpq reads a host that begins with a slash as the folder of a unix socket, so
        // SOCKET_FOLDER must be an absolute path.
        const Connection hand = connect("host=" + socket + " port=" + port +
                                        " user=postgres dbname=bench client_encoding=UTF8");
        // Each commit by hand waits until its log record is flushed, so the inserts compared with
        // the saver's are durable ones.
        execute(hand.get(), "SET synchronous_commit = on");
        // LIKE needs by_saver to exist already. INCLUDING ALL copies its indexes too, and ON
        // CONFLICT (id) below relies on a unique one over id. A by_hand left from an earlier run
        // is kept with its rows.
        execute(hand.get(), "CREATE TABLE IF NOT EXISTS by_hand (LIKE by_saver INCLUDING ALL)");
        const std::string insert =
            "INSERT INTO by_hand (id, first_try, importance, message, message_text, host, pid) "
            "VALUES ($1::uuid, $2::timestamptz, $3, $4::bytea, $5, $6, $7::integer) "
            "ON CONFLICT (id) DO NOTHING";
        // A short message, then 10 KB and 1 MB of the same text repeated: readable, so that
        // both columns are filled, as the saver fills them for text.
        const std::string line = "disk almost full on /var: 93% used, 1.2 GB left";
        const std::size_t kilobyte = 1024;
        // The sizes are 47, 10240 and 1048576 bytes. With 2000 rounds the first two run 2000 times
        // each and the last 200 times; the last never drops below 20.
        for (const std::size_t size : {line.size(), 10 * kilobyte, kilobyte * kilobyte}) {
            std::string message;
            while (message.size() < size) {
                message += line + ' ';
            }
            // The loop adds 48 bytes at a time and may overshoot: for 10240 bytes it stops at
            // 10272, and the surplus is cut here.
            message.resize(size);
            // A large row costs more; fewer rounds keep the whole run short.
            const int count = size > 100 * kilobyte ? std::max(rounds / 10, 20) : rounds;
            kit::MessageIdSource ids;
            std::vector<double> bySaver;
            std::vector<double> byHand;
            for (int i = 0; i < count; ++i) {
                // In turns, the order turned round each time.
                for (int turn = 0; turn < 2; ++turn) {
                    // In even rounds turn 0 is the saver's and turn 1 the hand's; in odd rounds it
                    // is the reverse. Either way each round times both once.
                    if ((turn == 0) == (i % 2 == 0)) {
                        const auto begun = Clock::now();
                        saver.Save(message, ISaver::Middle);
                        bySaver.push_back(micros(Clock::now() - begun));
                        continue;
                    }
                    const auto begun = Clock::now();
                    // The id is made inside the timed span. It is kept in a named string because
                    // values holds only a pointer into it, which must stay valid until
                    // PQexecParams returns.
                    const std::string messageId = ids.next().text();
                    const std::array<const char*, 7> values = {messageId.c_str(),
                                                               "2026-12-25 18:00:00.000000+00",
                                                               "Middle",
                                                               message.c_str(),
                                                               message.c_str(),
                                                               "bench",
                                                               "1"};
                    // libpq ignores the length of a text parameter and reads it up to its
                    // terminating zero. Only the fourth, the bytea in binary format, needs a
                    // length; it is sent as raw bytes without escaping.
                    const std::array<int, 7> lengths = {0, 0, 0, static_cast<int>(message.size()),
                                                        0, 0, 0};
                    const std::array<int, 7> formats = {0, 0, 0, 1, 0, 0, 0};
                    // No parameter types are passed, so the server takes them from the casts and
                    // columns in the statement.
                    const std::unique_ptr<PGresult, decltype(&PQclear)> result(
                        PQexecParams(hand.get(), insert.c_str(), values.size(), nullptr,
                                     values.data(), lengths.data(), formats.data(), 0),
                        &PQclear);
                    // The time is taken before the status check and before PQclear, so neither is
                    // counted.
                    byHand.push_back(micros(Clock::now() - begun));
                    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
                        throw std::runtime_error(PQerrorMessage(hand.get()));
                    }
                }
            }
            std::printf("%zu-byte message, %d durable inserts each, in turns, over the unix "
                        "socket:\n",
                        size, count);
            print("saver Save", bySaver);
            print("INSERT by hand", byHand);
            // print sorted only its copies, and percentile needs sorted values.
            std::sort(bySaver.begin(), bySaver.end());
            std::sort(byHand.begin(), byHand.end());
            // Above 1 the saver is the slower one: medians of 300 and 250 us give 1.20.
            std::printf("  ratio of medians   %.2f\n",
                        percentile(bySaver, median) / percentile(byHand, median));
        }
        // The space at the end separates dbname from the sslmode that each use appends.
        const std::string tcp = "port=" + port + " user=postgres dbname=bench ";
        std::printf("a new connection over TCP on the loopback, median of %d:\n", connections);
        std::printf("  without TLS        %7.1f us\n",
                    connectionCost("host=127.0.0.1 " + tcp + "sslmode=disable", connections));
        // verify-full also compares the host name with the server's certificate, so this connects
        // to localhost by name, and the certificate must be issued for that name under the given
        // authority.
        std::printf(
            "  TLS verify-full    %7.1f us\n",
            connectionCost("host=localhost " + tcp + "sslmode=verify-full sslrootcert=" + authority,
                           connections));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "postgresql_cost: %s\n", failure.what());
        return 1;
    }
    return 0;
}
