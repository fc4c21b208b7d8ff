#include "savers/postgresql/Argument.h"

#include "kit/CString.h"
#include "kit/net/Settings.h"

#include <libpq-fe.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pgsaver {

namespace {

const char* const argumentFailure = "cannot use the PostgreSQL destination";
const char* const passwordHint = "a password on the command line is visible to every user of "
                                 "the machine (ps, /proc/PID/cmdline); put it in ~/.pgpass or "
                                 "the file PGPASSFILE names, which libpq reads";
// PostgreSQL cuts longer identifiers short (NAMEDATALEN - 1): the table would not be the one
// named.
const std::size_t longestIdentifier = 63;

[[noreturn]] void refuse(const std::string& why)
{
    throw std::runtime_error(std::string(argumentFailure) + ": " + why);
}

void takeTable(const std::string& value, Argument& argument)
{
    const std::vector<std::string> parts = kit::net::split(value, '.');
    if (parts.size() > 2) {
        refuse("table=" + value + " has more than one dot; name TABLE or SCHEMA.TABLE");
    }
    for (const std::string& part : parts) {
        if (part.empty() || part.size() > longestIdentifier) {
            refuse("table=" + value + ": each part must have 1 to 63 bytes");
        }
    }
    argument.table = parts.back();
    argument.schema = parts.size() == 2 ? parts.front() : std::string();
}

// Judged on what libpq itself takes from the URI, keys and user part decoded as libpq decodes
// them (?pass%77ord=, app:pw?x=1@host): a check of its own would differ from libpq's somewhere.
void refusePassword(const std::string& libpqUri)
{
    char* error = nullptr;
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(
        PQconninfoParse(libpqUri.c_str(), &error), &PQconninfoFree);
    PQfreemem(error); // libpq's own errors are said where the URI is used
    for (const PQconninfoOption* option = parsed.get();
         option != nullptr && option->keyword != nullptr; ++option) {
        const std::string key = option->keyword;
        if (key == "password" && option->val != nullptr) {
            refuse(passwordHint);
        }
        if (key == "sslpassword" && option->val != nullptr) {
            refuse("sslpassword on the command line is visible to every user of the machine (ps, "
                   "/proc/PID/cmdline); put it in a service file (PGSERVICEFILE, service=NAME)");
        }
    }
}

} // namespace

Argument parseArgument(const std::string& text)
{
    kit::cString(text, "the connection URI");
    const std::size_t schemeEnd = text.find("://");
    const std::string scheme = schemeEnd == std::string::npos ? "" : text.substr(0, schemeEnd);
    if (scheme != "postgresql" && scheme != "postgres") {
        refuse("the argument must be a connection URI, postgresql://[USER@]HOST[:PORT]/DBNAME "
               "or postgresql:///DBNAME?host=/SOCKET/FOLDER");
    }
    const std::size_t queryStart = text.find('?');
    const std::string base = text.substr(0, queryStart);
    Argument argument;
    std::string kept;
    if (queryStart != std::string::npos) {
        const std::string query = text.substr(queryStart + 1);
        std::vector<kit::net::Setting> settings;
        try {
            settings = kit::net::parseSettings(query);
        } catch (const std::runtime_error& failure) {
            refuse(failure.what());
        }
        const std::vector<std::string> pieces = kit::net::split(query, '&');
        for (std::size_t i = 0; i < settings.size(); ++i) {
            const kit::net::Setting& setting = settings[i];
            if (setting.key == "table") {
                takeTable(setting.value, argument);
            } else if (setting.key == "spool") {
                argument.spool = setting.value;
            } else if (setting.key == "spool_max") {
                argument.spoolMax = setting.value;
            } else {
                kept += (kept.empty() ? "" : "&") + pieces[i];
            }
        }
    }
    argument.libpqUri = kept.empty() ? base : base + "?" + kept;
    refusePassword(argument.libpqUri);
    return argument;
}

std::string quotedIdentifier(const std::string& name)
{
    std::string quoted = "\"";
    for (const char character : name) {
        quoted += character;
        if (character == '"') {
            quoted += '"';
        }
    }
    return quoted + '"';
}

} // namespace pgsaver
