#pragma once

#include "Fd.h"

#include <string>

// One program per spool: an flock on "SPOOL.lock", which holds the owner's process id. A
// lock of its own, never a POSIX lock on the database: closing any descriptor of a file drops
// all of a process's POSIX locks on it, SQLite's own included.
class SpoolLock {
public:
    // Throws std::runtime_error naming the process that holds the spool.
    explicit SpoolLock(const std::string& spoolPath);

private:
    kit::Fd lockFile; // the lock lasts as long as it is open
};
