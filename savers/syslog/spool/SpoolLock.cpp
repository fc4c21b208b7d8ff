/*
 * Takes a non-blocking exclusive flock on a file beside the spool, then writes this process's
 * number into it. A program that finds the lock taken reads that number back to name the holder in
 * its error. The number is only information: the flock alone decides who owns the spool.
 */
#include "SpoolLock.h"

#include "ErrorText.h"
#include "SharedFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace {

// Room for a process number and its newline, with plenty to spare.
const std::size_t pidTextSize = 32;

std::string holder(int fd)
{
    std::array<char, pidTextSize> text{};
    const ssize_t count = pread(fd, text.data(), text.size() - 1, 0);
    std::string pid = count > 0 ? std::string(text.data(), static_cast<std::size_t>(count)) : "";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) {
        pid.pop_back();
    }
    return pid.empty() ? "another process" : "process " + pid;
}

} // namespace

SpoolLock::SpoolLock(const std::string& spoolPath)
{
    const std::string name = spoolPath + ".lock";
    lockFile = kit::SharedFolder(name, "cannot open the spool's lock")
                   .open(O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    const int fd = lockFile.get();
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept before holder() runs, since its pread may change errno and the choice below depends
        // on the flock's own error.
        const int error = errno;
        const std::string who = holder(fd);
        if (error == EWOULDBLOCK) {
            throw std::runtime_error("the spool \"" + spoolPath + "\" is in use by " + who +
                                     "; give each program a spool of its own");
        }
        throw std::runtime_error("cannot lock the spool \"" + spoolPath +
                                 "\": " + kit::errorText(error));
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    // Emptied first, and only under the lock: writing "678\n" over an old "12345\n" would
    // otherwise leave "678\n5\n".
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds without the number; only the message naming the holder is poorer.
    }
}
