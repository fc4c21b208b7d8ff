#pragma once

#include "kit/Fd.h"

#include <string>

namespace kit::spool {

// One program per spool: an flock on the spool file's own descriptor, so that the lock belongs
// to the file whatever name (a symbolic link, a hard link) leads to it. An flock, never a
// POSIX lock: closing any descriptor of a file drops all of a process's POSIX locks on it,
// SQLite's own included. For that reason the descriptor is opened before SQLite's first
// connection to the file and closed after its last, and the spool is not opened otherwise.
class SpoolLock {
public:
    // Resolves the name under the rules for shared folders, making the file (mode 0600) where
    // the name is free, judges what it is and locks it. Throws std::runtime_error naming the
    // process that holds the spool, or saying what the file is when it cannot be a spool.
    explicit SpoolLock(const std::string& spoolName);

    // The name with every link resolved, for SQLite, which must not follow links itself.
    [[nodiscard]] const std::string& path() const { return resolved; }

    // True while the name still leads to the file this lock holds: false once it was removed
    // or renamed, or another file took the name.
    [[nodiscard]] bool holdsName() const;

private:
    std::string name;
    std::string resolved;
    kit::Fd file; // the lock lasts as long as it is open
};

} // namespace kit::spool
