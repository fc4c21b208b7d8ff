#pragma once

#include "include/app/ISaver.h"
#include "kit/saver/Message.h"
#include "savers/postgresql/Argument.h"
#include "savers/postgresql/Connection.h"
#include "savers/postgresql/Destination.h"

#include <chrono>
#include <memory>
#include <string>

namespace savers::postgresql {

// Stores messages in one table, each with INSERT ... ON CONFLICT (id) DO NOTHING in a
// transaction of its own, committed durably (synchronous_commit = on) before store returns.
// A connection that fails is dropped and made again at the next store.
class MessageStore {
public:
    // Each store, and the start, waits no longer than this for the server (lookup,
    // connection, TLS and the statement's answer together).
    static constexpr std::chrono::milliseconds bound{3000};

    // Connects and makes or checks the table. Throws std::runtime_error for anything the
    // argument, the server or its table refuses, the table left untouched. With
    // startUnreachable a server that cannot be connected to now is no error (a spool keeps
    // the messages meanwhile): the first store connects, with every check. The saver's own
    // lines and the server's notices go to news where it is given, else to standard error.
    explicit MessageStore(const Argument& argument, bool startUnreachable = false,
                          ISaverNews* news = nullptr);
    ~MessageStore() = default;
    // The connection holds the address of notices.
    MessageStore(const MessageStore&) = delete;
    MessageStore& operator=(const MessageStore&) = delete;
    MessageStore(MessageStore&&) = delete;
    MessageStore& operator=(MessageStore&&) = delete;

    // Throws std::runtime_error when the row may not be committed, ISaver::MaybeSaved (with
    // the message's identifier) when the INSERT left and its answer did not come; storing the
    // same message again stores it once, as its identifier is kept for every attempt. The row
    // names the run of the message's origin: its process id (0 for a message from a spool
    // that did not keep it) and its machine's name, this one's where the origin has none.
    void store(const kit::Message& message);

    // "table app_messages in database logs at db.example.org"
    [[nodiscard]] const std::string& destination() const { return place; }

private:
    // The start's one bound, shared by the TLS-mode check's lookups and the connection.
    MessageStore(const Argument& argument, bool startUnreachable, ISaverNews* news,
                 Clock::time_point deadline);
    void open(Clock::time_point deadline);
    void prepareTable(Connection& made, Clock::time_point deadline) const;
    void judgeTable(Connection& made, Clock::time_point deadline, const std::string& failure) const;

    // Before the connection, which hands it the server's notices.
    NoticeSink notices;
    Destination target;
    std::string tableName; // quoted, with its schema
    std::string insertSql;
    std::string place;
    std::string hostName;
    std::unique_ptr<Connection> connection;
    bool textColumn = false; // the database's encoding is UTF8
};

} // namespace savers::postgresql
