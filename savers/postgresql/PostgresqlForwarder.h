#pragma once

#include "kit/spool/SynchronousForwarder.h"
#include "savers/postgresql/MessageStore.h"

#include <chrono>
#include <optional>
#include <string>

namespace savers::postgresql {

// The PostgreSQL saver's way for the spool: each spooled message stored with the identifier
// and first time the spool gave it, so that one sent again after a kill or a lost answer is
// stored once. One message at a time, its outcome known when store returns; any failure
// throws, as a lost connection, and the spool sends the message again.
class PostgresqlForwarder final : public kit::spool::SynchronousForwarder {
public:
    explicit PostgresqlForwarder(const Argument& argument, ISaverNews* news = nullptr);

    [[nodiscard]] std::string destination() const override { return store.destination(); }
    [[nodiscard]] std::chrono::milliseconds waitLimit() const override
    {
        return MessageStore::bound;
    }

private:
    std::optional<std::string> deliver(const kit::spool::Spooled& message) override;

    MessageStore store;
};

} // namespace savers::postgresql
