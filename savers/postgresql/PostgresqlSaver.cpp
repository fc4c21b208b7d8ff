#include "PostgresqlSaver.h"

#include "Argument.h"

#include <chrono>
#include <utility>

#include <stdexcept>
#include <string>

namespace pgsaver {

namespace {

Argument withoutSpool(const std::string& text)
{
    Argument argument = parseArgument(text);
    if (!argument.spool.empty() || !argument.spoolMax.empty()) {
        throw std::runtime_error("cannot use the PostgreSQL destination: this saver has no "
                                 "spool yet (spool=, spool_max=); leave them out");
    }
    return argument;
}

} // namespace

PostgresqlSaver::PostgresqlSaver(const std::string& argument) : store(withoutSpool(argument)) {}

void PostgresqlSaver::Save(const std::string& message, ImportanceMessage importance)
{
    // The program offers the failed message again, and nothing else, until it is stored.
    const bool again = retrying && importance == failed.importance && message == failed.text;
    if (!again) {
        failed = {ids.next(), std::chrono::system_clock::now(), importance, message};
    }
    retrying = true;
    store.store(failed);
    retrying = false;
    failed.text.clear();
}

} // namespace pgsaver
