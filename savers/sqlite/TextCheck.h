#pragma once

#include <string>

namespace savers::sqlite {

// True for valid UTF-8 without a NUL byte: text that SQLite's functions and the sqlite3 shell
// handle whole. Anything else is stored as a BLOB, which keeps every byte.
bool isPlainText(const std::string& bytes);

} // namespace savers::sqlite
