// The plug-in's exports, with and without the program's news channel: the PostgreSQL saver for the
// connection URI on the command line, behind the kit's spool when spool= is given.
#include "include/app/ISaver.h"
#include "kit/saver/SaverFactories.h"
#include "kit/spool/SpoolingSaver.h"
#include "savers/postgresql/Argument.h"
#include "savers/postgresql/PostgresqlForwarder.h"
#include "savers/postgresql/PostgresqlSaver.h"

#include <memory>
#include <string>
#include <type_traits>

namespace {

// The saver's own lines and the server's notices go to news, where given.
ISaver* build(const std::string& logFileName, ISaverNews* news)
{
    const savers::postgresql::Argument argument = savers::postgresql::parseArgument(logFileName);
    if (argument.spool.empty() && !argument.spoolMax) {
        return new savers::postgresql::PostgresqlSaver(argument, news);
    }
    kit::spool::SpoolingSaver::Settings spool;
    spool.path = argument.spool;
    if (argument.spoolMax) {
        spool.maxBytes = *argument.spoolMax;
    }
    return new kit::spool::SpoolingSaver(
        spool, std::make_unique<savers::postgresql::PostgresqlForwarder>(argument, news), news);
}

} // namespace

APP_SAVER_FACTORIES(build);
