#pragma once

#include "kit/sqlite/Connection.h"

#include <cstdint>

namespace savers::sqlite {

// The mark of our databases (PRAGMA application_id), "appm" in ASCII.
const std::int32_t applicationId = 0x6170706D;
// The layout this saver writes (PRAGMA user_version). Raise it when the table changes.
const std::int32_t schemaVersion = 1;

// How every error of the factory begins, before the file's name.
const char* const openFailure = "cannot open message database";

// One row per message. The time is UTC, "YYYY-MM-DD HH:MM:SS.SSS", of the first attempt.
const char* const insertSql = "INSERT INTO messages (time, importance, message) "
                              "VALUES (?1, ?2, ?3)";

enum class FileKind { Empty, Ours };

// Reads the mark, the version and the schema, and so touches every page that opening can
// reveal as damaged. Throws std::runtime_error for any file this saver must not write to: a
// newer version of ours, another application's database, a file that is not a database or
// a damaged one.
FileKind checkFile(const kit::sqlite::Connection& connection);

// Makes an empty database ours in one transaction: the table, the mark and the version. If
// another process got there first, leaves its work alone and judges the file as checkFile
// does.
void createSchema(const kit::sqlite::Connection& connection);

} // namespace savers::sqlite
