/*
 * Claims a spool file for one program by holding an exclusive flock on it. The constructor
 * resolves the name, opens the resulting path and locks the descriptor, and throws if any step
 * fails. When the lock is taken, the file's device and inode are looked up in /proc/locks to name
 * the holder. The same pair later tells whether the name still leads to the locked file.
 */
#include "kit/spool/SpoolLock.h"

#include "kit/CString.h"
#include "kit/ErrorText.h"
#include "kit/SharedFolder.h"
#include "kit/SystemCalls.h"
#include "kit/sqlite/DatabaseFile.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kit::spool {

namespace {

const char* const openFailure = "cannot open the spool";

// The process that holds the flock on the file, as /proc/locks tells it: the spool itself is
// the lock and has no room for the holder's number.
std::string holder(const struct stat& file)
{
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number;
        std::string kind;
        std::string advice;
        std::string mode;
        std::string pid;
        std::string where;
        fields >> number >> kind;
        if (kind == "->") { // a waiter, not a holder
            continue;
        }
        fields >> advice >> mode >> pid >> where;
        // The device's numbers may be printed with leading zeros.
        unsigned int high = 0;
        unsigned int low = 0;
        unsigned long long inode = 0;
        // The device numbers are hexadecimal and the inode decimal: "08:10:1234" gives major 8,
        // minor 16, inode 1234.
        if (kind == "FLOCK" && std::sscanf(where.c_str(), "%x:%x:%llu", &high, &low, &inode) == 3 &&
            high == major(file.st_dev) && low == minor(file.st_dev) && inode == file.st_ino) {
            return "process " + pid;
        }
    }
    // Reached too when the holder let go before the table was read.
    return "another process";
}

} // namespace

SpoolLock::SpoolLock(const std::string& spoolName)
    : name(spoolName), resolved(kit::SharedFolder(spoolName, openFailure)
                                    .prepare(S_IRUSR | S_IWUSR, {"-wal", "-shm", "-journal"})),
      file(kit::sqlite::openDatabaseFile(resolved, openFailure, spoolName))
{
    if (file.get() < 0) { // removed since it was made
        throw std::runtime_error(std::string(openFailure) + " " + kit::quoted(spoolName) + ": " +
                                 kit::errorText(ENOENT));
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of blocking startup.
    if (kit::sys().flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since fstat may overwrite errno.
        const int error = errno;
        struct stat status {};
        fstat(file.get(), &status);
        if (error == EWOULDBLOCK) {
            throw std::runtime_error("the spool " + kit::quoted(spoolName) + " is in use by " +
                                     holder(status) + "; give each program a spool of its own");
        }
        throw std::runtime_error("cannot lock the spool " + kit::quoted(spoolName) + ": " +
                                 kit::errorText(error));
    }
}

bool SpoolLock::holdsName() const
{
    struct stat atName {};
    struct stat held {};
    // Looks up the name as given, not the resolved path, so a symbolic link pointed elsewhere is
    // noticed; a failed stat also counts as false.
    return stat(kit::cString(name, "the spool's name"), &atName) == 0 &&
           fstat(file.get(), &held) == 0 && atName.st_dev == held.st_dev &&
           atName.st_ino == held.st_ino;
}

} // namespace kit::spool
