#pragma once

#include "kit/sqlite/Connection.h"

#include <cstdint>
#include <string>

namespace kit::sqlite {

// What a database file says of itself: the mark of the application that made it (PRAGMA
// application_id), the version of its layout (PRAGMA user_version), and how many tables,
// indexes and triggers it holds. All three are 0 in a new, empty file.
struct FileStamp {
    std::int64_t applicationId = 0;
    std::int64_t version = 0;
    std::int64_t objects = 0;

    [[nodiscard]] bool empty() const { return applicationId == 0 && version == 0 && objects == 0; }
};

// The one integer that fixed SQL returns. Throws connection.error(failure) when it fails or
// gives no row.
std::int64_t number(const Connection& connection, const char* sql, const std::string& failure);

// Reads the stamp, and so touches every page that opening can reveal as damaged. Throws
// connection.error(failure) for a file that is not a database or a damaged one.
FileStamp readStamp(const Connection& connection, const std::string& failure);

// Marks the file as the application's, with its layout's version; part of the transaction
// that makes the layout, so that a file is never half made.
void writeStamp(const Connection& connection, std::int32_t applicationId, std::int32_t version,
                const std::string& failure);

} // namespace kit::sqlite
