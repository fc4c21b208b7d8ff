#include "savers/postgresql/PostgresqlSaver.h"

#include "savers/postgresql/Argument.h"

#include <chrono>
#include <utility>

#include <string>

namespace savers::postgresql {

PostgresqlSaver::PostgresqlSaver(const Argument& argument, ISaverNews* news)
    : store(argument, false, news)
{
}

void PostgresqlSaver::Save(const std::string& message, ImportanceMessage importance)
{
    // The program offers the failed message again, and nothing else, until it is stored.
    const bool again = retrying && importance == failed.importance && message == failed.text;
    if (!again) {
        failed = {ids.next(), std::chrono::system_clock::now(), importance, message, own};
    }
    retrying = true;
    store.store(failed);
    retrying = false;
    failed.text.clear();
}

} // namespace savers::postgresql
