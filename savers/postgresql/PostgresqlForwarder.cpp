#include "PostgresqlForwarder.h"

#include <utility>

namespace pgsaver {

PostgresqlForwarder::PostgresqlForwarder(const Argument& argument) : store(argument, true) {}

std::size_t PostgresqlForwarder::send(const kit::spool::Spooled* first, std::size_t count,
                                      kit::spool::Deadline /*deadline*/)
{
    if (count == 0 || answered) {
        return 0;
    }
    store.store({first->id, first->firstTry, first->importance, first->text});
    kit::spool::Outcome outcome;
    outcome.seq = first->seq;
    answered = outcome;
    return 1;
}

std::vector<kit::spool::Outcome> PostgresqlForwarder::poll(kit::spool::Deadline /*deadline*/)
{
    std::vector<kit::spool::Outcome> outcomes;
    if (answered) {
        outcomes.push_back(*answered);
        answered.reset();
    }
    return outcomes;
}

} // namespace pgsaver
