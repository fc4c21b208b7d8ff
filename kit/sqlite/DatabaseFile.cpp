/*
 * Opens a path and lets the file through only when it is a regular one with no second name. The
 * open, the mode and the link count are checked in that order, and the first that fails throws a
 * message naming the file as shown. A missing file is no failure and comes back as a negative
 * descriptor.
 */
#include "kit/sqlite/DatabaseFile.h"

#include "kit/CString.h"
#include "kit/ErrorText.h"
#include "kit/SystemCalls.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

namespace kit::sqlite {

namespace {

// What a file that is no regular file is, in a user's words; empty for a regular file.
std::string kindOf(const struct stat& status)
{
    if (S_ISDIR(status.st_mode)) {
        return "it is a folder; name a file";
    }
    if (S_ISFIFO(status.st_mode)) {
        return "it is a FIFO (named pipe); name a regular file";
    }
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
        return "it is a device; name a regular file";
    }
    if (S_ISSOCK(status.st_mode)) {
        return "it is a socket; name a regular file";
    }
    if (!S_ISREG(status.st_mode)) {
        return "it is not a regular file; name one";
    }
    return {};
}

} // namespace

Fd openDatabaseFile(const std::string& path, const std::string& failure, const std::string& shown)
{
    const auto refused = [&failure, &shown](const std::string& reason) {
        return std::runtime_error(failure + " " + kit::quoted(shown) + ": " + reason);
    };
    Fd file(kit::sys().open(kit::cString(path, failure),
                            O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (file.get() < 0) {
        // Copied before a later call can overwrite errno.
        const int error = errno;
        if (error == ENOENT) {
            return file;
        }
        if (error == ENXIO) { // a socket cannot be opened at all
            throw refused("it is a socket; name a regular file");
        }
        throw refused(kit::errorText(error));
    }
    struct stat status {};
    if (kit::sys().fstat(file.get(), &status) != 0) {
        throw refused(kit::errorText(errno));
    }
    // A folder opens read-only without error, and a FIFO without waiting for a writer, so both get
    // this far and are told apart by their mode.
    const std::string kind = kindOf(status);
    if (!kind.empty()) {
        throw refused(kind);
    }
    // A count of 2 is refused; a file whose name went after the open counts 0 and passes.
    if (status.st_nlink > 1) {
        throw refused("it has " + std::to_string(status.st_nlink) +
                      " hard links; SQLite keeps a -wal file beside each name, so one database "
                      "would have two; give it one name only");
    }
    return file;
}

} // namespace kit::sqlite
