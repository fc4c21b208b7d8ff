#include "savers/postgresql/PostgresqlSaver.h"

#include "savers/postgresql/Argument.h"

#include <string>

namespace savers::postgresql {

PostgresqlSaver::PostgresqlSaver(const Argument& argument, ISaverNews* news)
    : store(argument, false, news)
{
}

void PostgresqlSaver::Save(const std::string& message, ImportanceMessage importance)
{
    // Typed in this run: stored with its process id and machine.
    store.store(offered.offer(message, importance).message);
    offered.saved();
}

} // namespace savers::postgresql
