#pragma once

#include "kit/saver/SettingTable.h"

#include <cstdint>
#include <optional>
#include <string>

namespace savers::postgresql {

// The saver's argument taken apart: a libpq connection URI whose query may also hold the
// saver's own settings, or libpq's keyword form ("host=H dbname=D table=T") with them among
// its keywords.
struct Argument {
    // The URI or the keywords without the saver's settings, libpq's own keys left exactly as
    // given (libpq decodes them itself): a connection string libpq takes as dbname.
    std::string libpqUri;
    // table=: the schema (empty for the search path's) and the table, unquoted.
    std::string schema;
    std::string table = "app_messages";
    // spool=, spool_max=: the store-and-forward spool, empty when not given; spoolMax only
    // when spool_max= is given.
    std::string spool;
    std::optional<std::int64_t> spoolMax;
};

// The saver's own settings' rows (table=, and the spool's in the group "spool"): the keys
// taken out of libpq's, and what the docs' check reads.
const kit::saver::SettingList& argumentTable();

// Takes apart a "postgresql://" or "postgres://" URI, or a keyword/value string (a text with
// "=" in it, as libpq tells them). Throws std::runtime_error for another form (naming the
// saver that takes another saver's), a malformed query, keyword or table name, a key given
// twice, or a password anywhere in it (every user of the machine reads a command line:
// ~/.pgpass or PGPASSFILE hold passwords).
Argument parseArgument(const std::string& text);

// name quoted as an SQL identifier: "a""b" for a"b.
std::string quotedIdentifier(const std::string& name);

} // namespace savers::postgresql
