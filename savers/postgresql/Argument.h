#pragma once

#include <string>

namespace pgsaver {

// The saver's argument taken apart: a libpq connection URI whose query may also hold the
// saver's own settings.
struct Argument {
    // The URI without the saver's settings, libpq's own keys left exactly as given (libpq
    // decodes them itself).
    std::string libpqUri;
    // table=: the schema (empty for the search path's) and the table, unquoted.
    std::string schema;
    std::string table = "app_messages";
    // spool=, spool_max=: the store-and-forward spool, empty when not given.
    std::string spool;
    std::string spoolMax;
};

// Takes apart a "postgresql://" or "postgres://" URI. Throws std::runtime_error for another
// form, a malformed query or table name, or a password anywhere in it (every user of the
// machine reads a command line: ~/.pgpass or PGPASSFILE hold passwords).
Argument parseArgument(const std::string& text);

// name quoted as an SQL identifier: "a""b" for a"b.
std::string quotedIdentifier(const std::string& name);

} // namespace pgsaver
