#pragma once

#include "IForwarder.h"
#include "MessageStore.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pgsaver {

// The PostgreSQL saver's way for the spool: each spooled message stored with the identifier
// and first time the spool gave it, so that one sent again after a kill or a lost answer is
// stored once. One message at a time, its outcome known when store returns; any failure
// throws, as a lost connection, and the spool sends the message again.
class PostgresqlForwarder final : public kit::spool::IForwarder {
public:
    explicit PostgresqlForwarder(const Argument& argument);

    [[nodiscard]] std::string destination() const override { return store.destination(); }
    [[nodiscard]] kit::spool::Window window() const override { return {}; }
    [[nodiscard]] std::chrono::milliseconds waitLimit() const override
    {
        return MessageStore::bound;
    }

    std::size_t send(const kit::spool::Spooled* first, std::size_t count,
                     kit::spool::Deadline deadline) override;
    std::vector<kit::spool::Outcome> poll(kit::spool::Deadline deadline) override;
    void abandon() noexcept override { answered.reset(); }

private:
    MessageStore store;
    std::optional<kit::spool::Outcome> answered; // of the message stored, until polled
};

} // namespace pgsaver
