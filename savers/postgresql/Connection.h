#pragma once

#include "savers/postgresql/Addresses.h"
#include "savers/postgresql/Notices.h"

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace savers::postgresql {

// A statement's result, freed with it.
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// One parameter of a statement: NULL, text, or bytes. It points at the caller's text rather
// than holding a copy (a 1 MB message went into a row through four copies of itself), so the
// text must outlive the run it is given to: a temporary made in the call's own argument list
// does.
struct Parameter {
    Parameter() = default; // NULL
    Parameter(const std::string& text, bool isBinary)
        : data(text.data()), length(static_cast<int>(text.size())), binary(isBinary)
    {
    }
    Parameter(const std::optional<std::string>& text, bool isBinary)
        : data(text ? text->data() : nullptr), length(text ? static_cast<int>(text->size()) : 0),
          binary(isBinary)
    {
    }

    const char* data = nullptr;
    int length = 0;
    bool binary = false;
};

// A statement that left and got no answer (the deadline passed, the connection was lost): the
// server may have run it.
class AnswerLost : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server's certificate does not name the host in its subjectAltName: refused as soon as
// the TLS handshake was done, before anything (a password, a SCRAM proof) went to the server.
// Trying again later finds the same certificate.
class PeerRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server refused a write because the session is read-only (SQLSTATE 25006): a standby,
// or a primary made read-only. Nothing was stored, and this connection will never store.
class ReadOnlySession : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One statement with its parameters, for a pipeline.
struct Statement {
    std::string sql;
    std::vector<Parameter> parameters;
};

// One libpq connection, every step of it non-blocking under poll with a deadline: the
// connection (TLS and authentication included) and each statement's answer. On a deadline
// the connection is closed, not cancelled: PQcancel has no timeout of its own.
class Connection {
public:
    using Options = std::vector<std::pair<std::string, std::string>>;

    // Connects with options, which libpq reads in order (a later one overrides an earlier,
    // and the first, dbname, may be a whole URI). Throws std::runtime_error with libpq's
    // reason, after failure, when it fails or the deadline passes. With sslmode=verify-full
    // the certificate of each host tried must name it in its subjectAltName (RFC 9525; libpq
    // also takes a CN alone): PeerRefused, judged before the startup packet goes out. The
    // server's notices go to notices, which outlives the connection.
    Connection(const Options& options, Clock::time_point deadline, const std::string& failure,
               const NoticeSink& notices);

    // Runs sql with parameters and returns its one result; throws std::runtime_error with the
    // server's reason, after failure, for an error; AnswerLost once the statement may have
    // left and no answer came.
    Result run(const std::string& sql, const std::vector<Parameter>& parameters,
               Clock::time_point deadline, const std::string& failure);

    // Sends statements in one round trip (libpq's pipeline mode, each an unnamed statement)
    // and waits for all their answers: one transaction of BEGIN ... COMMIT holds the
    // statements' settings (SET LOCAL) without any left on the session. Throws as run does,
    // ReadOnlySession for SQLSTATE 25006; AnswerLost once the last statement may have left and
    // its answer did not come.
    void runPipeline(const std::vector<Statement>& statements, Clock::time_point deadline,
                     const std::string& failure);

    [[nodiscard]] PGconn* handle() const { return connection.get(); }
    // libpq's last error, on one line.
    [[nodiscard]] std::string reason() const;

private:
    // Waits until the socket is readable (or writable), by deadline.
    void wait(bool writing, Clock::time_point deadline, const std::string& failure) const;
    void send(Clock::time_point deadline, const std::string& failure);
    void queue(const Statement& statement, const std::string& failure);
    // Waits, by deadline, until libpq can hand a result without blocking.
    void awaitResult(Clock::time_point deadline, const std::string& failure);
    // Every result of the statement sent, the first error first; null when none came. A
    // failure on the way throws AnswerLost: the statement may have run.
    Result answer(Clock::time_point deadline, const std::string& failure);

    std::unique_ptr<PGconn, decltype(&PQfinish)> connection{nullptr, &PQfinish};
};

} // namespace savers::postgresql
