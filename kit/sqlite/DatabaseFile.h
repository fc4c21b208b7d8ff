#pragma once

#include "kit/Fd.h"

#include <string>

namespace kit::sqlite {

// Judges the file that SQLite is about to open by name, before it does: SQLite calls a folder
// "unable to open database file" and a FIFO or a device "disk I/O error", and a FIFO would
// hold up its open. The file is opened without blocking (O_NONBLOCK | O_NOCTTY) and looked at
// through that descriptor, so the answer is about the file opened, not one swapped in since.
// A file with a second hard link is refused too: SQLite keys its -wal on the name, so two
// names give one database two -wal files. Returns the open descriptor (read-only), or an
// empty Fd where nothing has the name. Errors read "<failure> "<shown>": <what it is>".
//
// Closing any descriptor of a file drops every POSIX lock this process holds on it, SQLite's
// own included: call this before SQLite opens the file, and keep what it returns open until
// the last connection has closed, or close it before the first one opens.
Fd openDatabaseFile(const std::string& path, const std::string& failure, const std::string& shown);

} // namespace kit::sqlite
