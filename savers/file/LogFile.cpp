#include "savers/file/LogFile.h"

#include "kit/CString.h"
#include "kit/ErrorText.h"
#include "kit/SharedFolder.h"
#include "kit/SystemCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace savers::file {

namespace {

// Only the user who runs the program reads or writes a new log: messages may be private,
// and a log that others can write can be forged.
const mode_t newFileMode = S_IRUSR | S_IWUSR;
const mode_t permissionBits = S_IRWXU | S_IRWXG | S_IRWXO;

std::string fileErrorText(const std::string& what, const std::string& name, int error)
{
    return what + " " + kit::quoted(name) + ": " + kit::errorText(error);
}

std::runtime_error fileError(const std::string& what, const std::string& name, int error)
{
    return std::runtime_error(fileErrorText(what, name, error));
}

// Reads errno before anything can change it: what is a plain text for that reason.
std::runtime_error lastError(const char* what, const std::string& name)
{
    const int error = errno;
    return fileError(what, name, error);
}

} // namespace

LogFile::LogFile(std::string name) : name(std::move(name)), folder(kit::folderOf(this->name))
{
    open(newFileMode);
}

void LogFile::open(mode_t mode)
{
    kit::cString(name, "the log file name");
    // Without O_NONBLOCK, a FIFO that no process reads would hold the open, and the start,
    // without a word until a reader came.
    kit::Fd opened = kit::SharedFolder(name, "cannot open log file")
                         .open(O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY, mode);
    struct stat status {};
    if (kit::sys().fstat(opened.get(), &status) != 0) {
        throw lastError("cannot check log file", name);
    }
    // A FIFO's reader or a terminal may be slow: a line is written whole, waiting for it.
    const int flags = kit::sys().fcntl(opened.get(), F_GETFL, 0);
    if (flags < 0 || kit::sys().fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw lastError("cannot set up log file", name);
    }
    fd = std::move(opened);
    regular = S_ISREG(status.st_mode);
    // The file may have just been created: its name is durable only once its folder is.
    folderSynced = !regular;
}

void LogFile::followName()
{
    struct stat opened {};
    if (kit::sys().fstat(fd.get(), &opened) != 0) {
        throw lastError("cannot check log file", name);
    }
    struct stat named {};
    if (kit::sys().stat(kit::cString(name, "the log file name"), &named) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
        return;
    }
    // Renamed or removed by a rotation: a new file takes over the old one's permissions.
    open(opened.st_mode & permissionBits);
}

void LogFile::syncFolder()
{
    const kit::Fd dir(kit::sys().open(kit::cString(folder, "the log's folder"),
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    // EINVAL: a file system that cannot sync a folder, nothing more can be done there.
    if (dir.get() < 0 || (kit::sys().fsync(dir.get()) != 0 && errno != EINVAL)) {
        const int error = errno;
        throw fileError("cannot sync the folder " + kit::quoted(folder) + " of log file", name,
                        error);
    }
    folderSynced = true;
}

void LogFile::append(const std::string& line)
{
    const std::string_view whole = line;
    appendParts(&whole, 1);
}

void LogFile::append(std::initializer_list<std::string_view> parts)
{
    if (parts.size() > maxParts) {
        throw std::logic_error("a log line of more parts than LogFile::maxParts");
    }
    appendParts(parts.begin(), parts.size());
}

void LogFile::appendParts(const std::string_view* parts, std::size_t count)
{
    followName();
    if (!folderSynced) {
        syncFolder();
    }
    off_t start = 0;
    if (regular) {
        struct stat status {};
        if (kit::sys().fstat(fd.get(), &status) != 0) {
            throw lastError("cannot check log file", name);
        }
        start = status.st_size;
    }
    std::array<iovec, maxParts> pending{};
    std::size_t size = 0;
    for (std::size_t index = 0; index < count; ++index) {
        // writev only reads from the parts: its iovec has no const.
        pending.at(index) = {const_cast<char*>(parts[index].data()), // NOLINT
                             parts[index].size()};
        size += parts[index].size();
    }
    // One call for the whole line, so that concurrent writers' lines never interleave; a
    // short write is finished from where it stopped, a part cut in two included.
    std::size_t first = 0; // the first part not written in full
    std::size_t written = 0;
    while (written < size) {
        const ssize_t result =
            count == 1
                ? kit::sys().write(fd.get(), pending[first].iov_base, pending[first].iov_len)
                : kit::sys().writev(fd.get(), &pending.at(first), static_cast<int>(count - first));
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            const int error = result < 0 ? errno : ENOSPC;
            fail("cannot write to log file", error, start, written);
        }
        written += static_cast<std::size_t>(result);
        // Past what the call took: whole parts, then the start of the next.
        for (auto left = static_cast<std::size_t>(result); left > 0;) {
            iovec& part = pending.at(first);
            const std::size_t taken = std::min(left, part.iov_len);
            part.iov_base = static_cast<char*>(part.iov_base) + taken;
            part.iov_len -= taken;
            left -= taken;
            if (part.iov_len == 0) {
                ++first;
            }
        }
    }
    // A failed sync may have lost the line in the page cache: the retry writes it again.
    if (regular && kit::sys().fdatasync(fd.get()) != 0) {
        const int error = errno;
        fail("cannot sync log file", error, start, written);
    }
}

void LogFile::fail(const std::string& what, int error, off_t start, std::size_t written)
{
    std::string message = fileErrorText(what, name, error);
    const std::string notRemoved = cutBack(start, written);
    if (!notRemoved.empty()) {
        message += "; the part of the line written could not be removed: " + notRemoved;
    }
    throw std::runtime_error(message);
}

std::string LogFile::cutBack(off_t start, std::size_t written)
{
    if (!regular || written == 0) {
        return {};
    }
    struct stat status {};
    if (kit::sys().fstat(fd.get(), &status) != 0) {
        const int error = errno;
        return kit::errorText(error);
    }
    // Truncated by a copytruncate rotation, or another writer appended: the end is not ours,
    // and cutting there would drop their line or fill the file with zero bytes.
    if (status.st_size != start + static_cast<off_t>(written)) {
        return {};
    }
    if (kit::sys().ftruncate(fd.get(), start) != 0) {
        const int error = errno;
        return kit::errorText(error);
    }
    // Best effort: if the part had reached the disk, a crash now must not bring it back.
    static_cast<void>(kit::sys().fdatasync(fd.get()));
    return {};
}

} // namespace savers::file
