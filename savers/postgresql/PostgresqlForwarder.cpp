#include "savers/postgresql/PostgresqlForwarder.h"

namespace savers::postgresql {

PostgresqlForwarder::PostgresqlForwarder(const Argument& argument, ISaverNews* news)
    : store(argument, true, news)
{
}

std::optional<std::string> PostgresqlForwarder::deliver(const kit::spool::Spooled& message)
{
    // Stored as typed: by the run that spooled it, not this one.
    store.store(message);
    return std::nullopt; // a row the server will not take fails the statement: it throws
}

} // namespace savers::postgresql
