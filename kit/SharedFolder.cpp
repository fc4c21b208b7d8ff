/*
 * Opens, creates and checks files relative to a folder descriptor that is taken once, at
 * construction, so later steps act on the same folder even if its path is renamed. The folder's
 * status, recorded at that moment, decides whether judge() compares owners at all. open() hands
 * back a descriptor, while prepare() hands back a resolved path and builds a new SharedFolder for
 * the target of each link it follows. Failures are thrown as the exception that error() builds.
 */
#include "kit/SharedFolder.h"

#include "kit/CString.h"
#include "kit/ErrorText.h"
#include "kit/SystemCalls.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <utility>

namespace kit {

namespace {

// As the kernel's limit on links in one lookup.
const int linkLimit = 40;
// Drops the file type, execute, set-id and sticky bits from an st_mode, so that the rest can serve
// as the mode of a new side file.
const mode_t fileModeBits = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// open(2)'s reason for base in folder. ENXIO is all it says of a FIFO opened without waiting
// while no process reads it.
std::string openFailure(int folder, const std::string& base, int failure)
{
    struct stat entry {};
    // Flags 0 follows links, so a link that leads to a FIFO gets this explanation too.
    if (failure == ENXIO && sys().fstatat(folder, base.c_str(), &entry, 0) == 0 &&
        S_ISFIFO(entry.st_mode)) {
        return "it is a FIFO that no process reads; start its reader first";
    }
    return errorText(failure);
}

} // namespace

std::string folderOf(const std::string& path)
{
    // "logs/app.log" gives "logs", "/app.log" gives "/", and "app.log" has an empty parent, which
    // becomes ".".
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

// Members are initialized in the order the class declares them, so path must stay declared before
// folderName and base. Both read this->path because the parameter has already been moved from.
SharedFolder::SharedFolder(std::string path, std::string what, std::string shown)
    : path(std::move(path)), what(std::move(what)), shown(std::move(shown)),
      folderName(folderOf(this->path)), base(std::filesystem::path(this->path).filename().string())
{
    // O_PATH needs no read permission on the folder; the descriptor serves only as a starting
    // point for the calls that take a folder, and for fstat.
    folder = Fd(sys().open(cString(folderName, this->what), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (folder.get() < 0 || sys().fstat(folder.get(), &folderStatus) != 0) {
        // Copied before the message is built, since the calls made for that may change errno.
        const int failure = errno;
        // Nothing makes the folders on the way: the user does, once they know it is that.
        if (failure == ENOENT) {
            // A name with other characters, such as a space in "my logs", is shown in single
            // quotes so that the shell takes it as one argument of mkdir.
            const bool plain =
                folderName.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789._/-") == std::string::npos;
            throw error(errorText(failure) + ": the folder " + kit::quoted(folderName) +
                        " does not exist; create it first (mkdir -p " +
                        (plain ? folderName : "'" + folderName + "'") + ")");
        }
        throw error(errorText(failure));
    }
    // A path that ends in a slash, such as "logs/", names no file.
    if (base.empty()) {
        throw error(errorText(EISDIR));
    }
}

std::runtime_error SharedFolder::error(const std::string& reason) const
{
    return std::runtime_error(what + " " + quoted(shown) + ": " + reason);
}

bool SharedFolder::shared() const
{
    // Both bits must be set: mode 1777 counts as shared, while 0777 and 1755 do not.
    return (folderStatus.st_mode & S_ISVTX) != 0 && (folderStatus.st_mode & S_IWOTH) != 0;
}

void SharedFolder::judge(const struct stat& entry, const std::string& side) const
{
    const bool link = S_ISLNK(entry.st_mode);
    // With a folder of uid 0 and a program running as uid 1000, a file of uid 1001 is refused, and
    // one of uid 0 or 1000 passes. Directories, sockets and devices are not judged here.
    if (!shared() || !(link || S_ISREG(entry.st_mode) || S_ISFIFO(entry.st_mode)) ||
        entry.st_uid == folderStatus.st_uid || entry.st_uid == geteuid()) {
        return;
    }
    const std::string subject = side.empty() ? "it" : quoted(side) + " beside it";
    const std::string kind = link ? "link" : S_ISFIFO(entry.st_mode) ? "FIFO" : "file";
    throw error(subject + " is a " + kind + " of another user (uid " +
                std::to_string(entry.st_uid) + ") in the shared folder " + quoted(folderName) +
                ", where " + (link ? "such links are not followed" : "such files are not opened") +
                "; remove it or name another file");
}

struct stat SharedFolder::entryOf(const std::string& name) const
{
    struct stat entry {};
    if (sys().fstatat(folder.get(), cString(name, what), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        throw error(errorText(errno));
    }
    return entry;
}

Fd SharedFolder::open(int flags, mode_t mode) const
{
    flags |= O_CLOEXEC;
    if (!shared()) {
        Fd opened(sys().openat(folder.get(), cString(base, what), flags, mode));
        if (opened.get() < 0) {
            throw error(openFailure(folder.get(), base, errno));
        }
        return opened;
    }
    // Not following, and not waiting for a reader of a FIFO, until the owner is known.
    Fd opened(
        sys().openat(folder.get(), cString(base, what), flags | O_NOFOLLOW | O_NONBLOCK, mode));
    if (opened.get() < 0) {
        // Kept because the fstatat below may overwrite errno, and the choice of what to do next
        // rests on the first failure.
        const int failure = errno;
        // Linux may refuse a planted entry itself (EACCES for a link under O_CREAT): the
        // reason is told the same way.
        struct stat entry {};
        if (sys().fstatat(folder.get(), cString(base, what), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
            judge(entry);
        }
        // Only two failures earn a second try: ELOOP, where O_NOFOLLOW met a link, and ENXIO,
        // where O_NONBLOCK met a FIFO without a reader. judge() has by then thrown if the entry it
        // saw was another user's.
        if (failure != ELOOP && failure != ENXIO) {
            throw error(errorText(failure));
        }
        // A link of an owner we trust is followed; a FIFO of one is opened as the flags say
        // (waiting for a reader unless O_NONBLOCK), as elsewhere.
        opened = Fd(sys().openat(folder.get(), cString(base, what),
                                 failure == ELOOP ? flags : flags | O_NOFOLLOW, mode));
        if (opened.get() < 0) {
            throw error(openFailure(folder.get(), base, errno));
        }
        // The descriptor now belongs to the link's target, which may lie in another folder, so its
        // owner is not compared with this one's. O_NONBLOCK was not added to this open, so there
        // is nothing to clear either.
        if (failure == ELOOP) {
            return opened;
        }
    }
    // The status comes from the descriptor, not the name, so the file judged is the very one that
    // was opened, whatever has happened to the name since.
    struct stat status {};
    if (sys().fstat(opened.get(), &status) != 0) {
        throw error(errorText(errno));
    }
    judge(status);
    const int statusFlags = sys().fcntl(opened.get(), F_GETFL, 0);
    // Takes back the O_NONBLOCK added above unless the caller asked for it; otherwise later reads
    // and writes on a FIFO would fail with EAGAIN instead of waiting.
    if ((flags & O_NONBLOCK) == 0 &&
        (statusFlags < 0 || sys().fcntl(opened.get(), F_SETFL, statusFlags & ~O_NONBLOCK) != 0)) {
        throw error(errorText(errno));
    }
    return opened;
}

std::string SharedFolder::prepare(mode_t newFileMode,
                                  const std::vector<std::string>& sideSuffixes) const
{
    return prepare(newFileMode, sideSuffixes, 0);
}

std::string SharedFolder::prepare(mode_t newFileMode, const std::vector<std::string>& sideSuffixes,
                                  int linksFollowed) const
{
    // Ends a ring of links, such as two that point at each other. Retries after a lost race to
    // create the file count as well.
    if (linksFollowed > linkLimit) {
        throw error(errorText(ELOOP));
    }
    // Before anything is made: a refusal leaves the folder as it was.
    for (const std::string& suffix : sideSuffixes) {
        judgeIfThere(base + suffix);
    }
    struct stat entry {};
    if (sys().fstatat(folder.get(), cString(base, what), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            throw error(errorText(errno));
        }
        // On success create() fills entry, whose mode the side files take below. When it loses the
        // race, starting over puts the newcomer through the same checks as a file found at the
        // start.
        if (!create(newFileMode, entry)) {
            return prepare(newFileMode, sideSuffixes, linksFollowed + 1); // made meanwhile
        }
    } else if (S_ISLNK(entry.st_mode)) {
        // The link's own owner is judged before its target is read. The target then gets its own
        // folder status and its side files beside it, while shown keeps errors in terms of the
        // name the user gave.
        judge(entry);
        return SharedFolder(linkTarget(), what, shown)
            .prepare(newFileMode, sideSuffixes, linksFollowed + 1);
    } else {
        judge(entry);
    }
    if (shared()) {
        for (const std::string& suffix : sideSuffixes) {
            // The mode is the file's actual one: if a umask of 022 turned 0666 into 0644, the side
            // files are requested with 0644.
            prepareSide(suffix, entry.st_mode & fileModeBits);
        }
    }
    const std::string real = realFolder();
    // The root folder already ends in a slash, which would otherwise be doubled.
    return (real.back() == '/' ? real : real + "/") + base;
}

void SharedFolder::judgeIfThere(const std::string& name) const
{
    struct stat entry {};
    if (sys().fstatat(folder.get(), cString(name, what), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        judge(entry, name);
    }
}

bool SharedFolder::create(mode_t mode, struct stat& entry) const
{
    // O_EXCL also fails with EEXIST on a link, even a dangling one, so nothing is created at a
    // link's target. The descriptor closes on return and leaves the empty file behind.
    const Fd created(sys().openat(folder.get(), cString(base, what),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (created.get() < 0 && errno == EEXIST) {
        return false;
    }
    if (created.get() < 0 || sys().fstat(created.get(), &entry) != 0) {
        throw error(errorText(errno));
    }
    return true;
}

std::string SharedFolder::linkTarget() const
{
    std::array<char, PATH_MAX> target{};
    const ssize_t length =
        readlinkat(folder.get(), cString(base, what), target.data(), target.size() - 1);
    if (length < 0) {
        throw error(errorText(errno));
    }
    const std::string text(target.data(), static_cast<std::size_t>(length));
    // A relative target counts from the link's folder, not the working directory: "run/a.log" read
    // from a link in /tmp becomes "/tmp/run/a.log".
    return !text.empty() && text.front() == '/' ? text : realFolder() + "/" + text;
}

void SharedFolder::prepareSide(const std::string& suffix, mode_t mode) const
{
    const std::string name = base + suffix;
    const Fd created(sys().openat(folder.get(), cString(name, what),
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (created.get() >= 0) {
        return;
    }
    if (errno != EEXIST) {
        throw error(errorText(errno));
    }
    // An existing side file is normal, for instance one left by an earlier run, and stays as it is
    // if its owner passes.
    judge(entryOf(name), name);
}

std::string SharedFolder::realFolder() const
{
    std::error_code failure;
    // The kernel's link for the open descriptor gives the folder's present path with links
    // resolved, which needs /proc to be mounted.
    const std::filesystem::path real =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder.get()), failure);
    if (failure) {
        throw error("cannot find the folder's real path: " + failure.message());
    }
    return real.string();
}

} // namespace kit
