#include "savers/postgresql/Connection.h"

#include "kit/KeepLoaded.h"
#include "kit/net/Clock.h"
#include "kit/saver/PeerName.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace savers::postgresql {

namespace {

// The server's error text on one line, for a result that is an error.
std::string errorText(const PGresult* result)
{
    std::string text = PQresultErrorMessage(result);
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// An error result as the exception it makes: one the server sent has its SQLSTATE and did not
// commit; one libpq made itself ("server closed the connection unexpectedly") answers nothing.
[[noreturn]] void throwFor(const PGresult* result, const std::string& failure)
{
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const std::string text = failure + ": " + errorText(result);
    if (state == nullptr) {
        throw AnswerLost(text);
    }
    if (std::string(state) == "25006") {
        throw ReadOnlySession(text);
    }
    throw std::runtime_error(text);
}

// The sslmode libpq uses, after the URI, a service and the environment.
std::string sslModeOf(PGconn* connection)
{
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> used(PQconninfo(connection),
                                                                            &PQconninfoFree);
    for (const PQconninfoOption* option = used.get();
         option != nullptr && option->keyword != nullptr; ++option) {
        if (std::string(option->keyword) == "sslmode") {
            return option->val != nullptr ? option->val : "";
        }
    }
    return "";
}

// Once the handshake with the host now tried is done, its certificate must name it in its
// subjectAltName. libpq 15 ends the PQconnectPoll call that finishes the handshake there
// (CONNECTION_MADE): the startup packet goes in the next call, the password after the
// server's answer to it. Judged after each call, as libpq may move on to another host with a
// new handshake.
void judgePeer(PGconn* connection)
{
    auto* ssl = static_cast<SSL*>(PQsslStruct(connection, "OpenSSL"));
    if (PQsslInUse(connection) == 0 || ssl == nullptr || SSL_is_init_finished(ssl) == 0) {
        return;
    }
    const std::string host = PQhost(connection) != nullptr ? PQhost(connection) : "";
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(SSL_get1_peer_certificate(ssl),
                                                                  &X509_free);
    if (certificate == nullptr) {
        throw PeerRefused("the server " + host + " showed no certificate");
    }
    if (!kit::saver::namesPeer(certificate.get(), host)) {
        throw PeerRefused(kit::saver::peerNameRefusal(certificate.get(), host) +
                          "; ask for a certificate that lists it in its subjectAltName");
    }
}

} // namespace

Connection::Connection(const Options& options, Clock::time_point deadline,
                       const std::string& failure, const NoticeSink& notices)
{
    // libpq makes its TLS socket methods once and keeps them in a static for the process's
    // life; unloaded with this plug-in, they would be lost (and LeakSanitizer says so).
    static const bool pinned =
        (kit::keepLoaded(reinterpret_cast<const void*>(&PQconnectStartParams)), true);
    static_cast<void>(pinned);
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [key, value] : options) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    connection.reset(PQconnectStartParams(keys.data(), values.data(), 1));
    if (connection == nullptr) {
        throw std::runtime_error(failure + ": libpq is out of memory");
    }
    // Before any byte from the server: libpq's own processor prints a notice raw.
    PQsetNoticeProcessor(connection.get(), &NoticeSink::fromServer,
                         const_cast<NoticeSink*>(&notices));
    if (PQstatus(connection.get()) == CONNECTION_BAD) {
        throw std::runtime_error(failure + ": " + reason());
    }
    const bool verifyFull = sslModeOf(connection.get()) == "verify-full";
    // As libpq's documentation asks: wait for writing before the first poll.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            throw std::runtime_error(failure + ": " + reason());
        }
        wait(state == PGRES_POLLING_WRITING, deadline, failure);
        state = PQconnectPoll(connection.get());
        if (verifyFull && state != PGRES_POLLING_FAILED) {
            judgePeer(connection.get());
        }
    }
    if (PQsetnonblocking(connection.get(), 1) != 0) {
        throw std::runtime_error(failure + ": " + reason());
    }
}

std::string Connection::reason() const
{
    std::string text = PQerrorMessage(connection.get());
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text.empty() ? "the connection failed" : text;
}

void Connection::wait(bool writing, Clock::time_point deadline, const std::string& failure) const
{
    // libpq may open a new socket in each round of the connection (another host, TLS after a
    // refusal): fetched again every time.
    const int socket = PQsocket(connection.get());
    if (socket < 0) {
        throw std::runtime_error(failure + ": " + reason());
    }
    if (kit::net::waitFor(socket, static_cast<short>(writing ? POLLOUT : POLLIN), deadline) == 0) {
        throw std::runtime_error(failure + ": the server did not answer within the bound");
    }
    // POLLERR, POLLHUP: libpq's next call says what is wrong.
}

void Connection::send(Clock::time_point deadline, const std::string& failure)
{
    for (;;) {
        const int flushed = PQflush(connection.get());
        if (flushed == 0) {
            return;
        }
        if (flushed < 0) {
            throw std::runtime_error(failure + ": " + reason());
        }
        // The server may answer before it has read everything: its answer is taken in too,
        // or both sides would wait.
        wait(true, deadline, failure);
        if (PQconsumeInput(connection.get()) == 0) {
            throw std::runtime_error(failure + ": " + reason());
        }
    }
}

void Connection::awaitResult(Clock::time_point deadline, const std::string& failure)
{
    while (PQisBusy(connection.get()) != 0) {
        wait(false, deadline, failure);
        if (PQconsumeInput(connection.get()) == 0) {
            throw std::runtime_error(failure + ": " + reason());
        }
    }
}

void Connection::queue(const Statement& statement, const std::string& failure)
{
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    values.reserve(statement.parameters.size());
    lengths.reserve(statement.parameters.size());
    formats.reserve(statement.parameters.size());
    for (const Parameter& parameter : statement.parameters) {
        values.push_back(parameter.data);
        lengths.push_back(parameter.length);
        formats.push_back(parameter.binary ? 1 : 0);
    }
    if (PQsendQueryParams(connection.get(), statement.sql.c_str(),
                          static_cast<int>(statement.parameters.size()), nullptr, values.data(),
                          lengths.data(), formats.data(), 0) == 0) {
        throw std::runtime_error(failure + ": " + reason());
    }
}

void Connection::runPipeline(const std::vector<Statement>& statements, Clock::time_point deadline,
                             const std::string& failure)
{
    if (PQenterPipelineMode(connection.get()) == 0) {
        throw std::runtime_error(failure + ": " + reason());
    }
    for (const Statement& statement : statements) {
        queue(statement, failure);
    }
    if (PQpipelineSync(connection.get()) == 0) {
        throw std::runtime_error(failure + ": " + reason());
    }
    send(deadline, failure);
    // Each statement's results end with a null; the sync's own result ends the pipeline. The
    // first error is the one that counts: the statements after it are only aborted.
    Result error(nullptr, &PQclear);
    std::size_t answered = 0;
    try {
        for (;;) {
            awaitResult(deadline, failure);
            Result next(PQgetResult(connection.get()), &PQclear);
            if (next == nullptr) {
                // A broken connection gives nulls for ever.
                if (++answered > statements.size() ||
                    PQstatus(connection.get()) == CONNECTION_BAD) {
                    throw std::runtime_error(failure + ": " + reason());
                }
                continue;
            }
            const ExecStatusType status = PQresultStatus(next.get());
            if (status == PGRES_PIPELINE_SYNC) {
                break;
            }
            if (status == PGRES_FATAL_ERROR && error == nullptr) {
                error = std::move(next);
            }
        }
    } catch (const std::runtime_error& lost) {
        if (error != nullptr && PQresultErrorField(error.get(), PG_DIAG_SQLSTATE) != nullptr) {
            throwFor(error.get(), failure); // refused before the commit: nothing stored
        }
        throw AnswerLost(lost.what());
    }
    if (error != nullptr) {
        throwFor(error.get(), failure);
    }
    if (answered != statements.size()) {
        throw AnswerLost(failure + ": " + reason());
    }
    if (PQexitPipelineMode(connection.get()) == 0) {
        throw std::runtime_error(failure + ": " + reason());
    }
}

Result Connection::answer(Clock::time_point deadline, const std::string& failure)
{
    Result first(nullptr, &PQclear);
    const auto nextResult = [&]() {
        awaitResult(deadline, failure);
        return Result(PQgetResult(connection.get()), &PQclear);
    };
    try {
        // The statement's results end with a null.
        while (Result next = nextResult()) {
            if (first == nullptr || PQresultStatus(next.get()) == PGRES_FATAL_ERROR) {
                first = std::move(next);
            }
        }
        return first;
    } catch (const std::runtime_error& lost) {
        throw AnswerLost(lost.what());
    }
}

Result Connection::run(const std::string& sql, const std::vector<Parameter>& parameters,
                       Clock::time_point deadline, const std::string& failure)
{
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    values.reserve(parameters.size());
    lengths.reserve(parameters.size());
    formats.reserve(parameters.size());
    for (const Parameter& parameter : parameters) {
        values.push_back(parameter.data);
        lengths.push_back(parameter.length);
        formats.push_back(parameter.binary ? 1 : 0);
    }
    if (PQsendQueryParams(connection.get(), sql.c_str(), static_cast<int>(parameters.size()),
                          nullptr, values.data(), lengths.data(), formats.data(), 0) == 0) {
        throw std::runtime_error(failure + ": " + reason());
    }
    // A statement not wholly handed to the kernel cannot run; once it is, a failure without
    // its answer leaves its outcome unknown.
    send(deadline, failure);
    Result first = answer(deadline, failure);
    if (first == nullptr) {
        throw AnswerLost(failure + ": " + reason());
    }
    const ExecStatusType status = PQresultStatus(first.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throwFor(first.get(), failure);
    }
    return first;
}

} // namespace savers::postgresql
