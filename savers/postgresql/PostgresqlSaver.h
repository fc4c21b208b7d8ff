#pragma once

#include "include/app/ISaver.h"
#include "kit/saver/OfferedMessage.h"
#include "savers/postgresql/Argument.h"
#include "savers/postgresql/MessageStore.h"

#include <string>

namespace savers::postgresql {

// Stores each message once in a PostgreSQL table however often it is offered: the message
// gets its identifier at its first Save and keeps it, with that first attempt's time, while
// the program retries it.
class PostgresqlSaver final : public ISaver {
public:
    // Throws std::runtime_error for an argument, server or table it cannot use.
    // news, where given, takes the saver's own lines and the server's notices.
    explicit PostgresqlSaver(const Argument& argument, ISaverNews* news = nullptr);

    void Save(const std::string& message, ImportanceMessage importance) override;

private:
    MessageStore store;
    // The message whose Save failed, offered again by the program until it is stored.
    kit::OfferedMessage<> offered;
};

} // namespace savers::postgresql
