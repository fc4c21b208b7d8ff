#include "kit/net/SettingFile.h"

#include "kit/CString.h"
#include "kit/ErrorText.h"
#include "kit/Fd.h"
#include "kit/SystemCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kit::net {

namespace {

// What a file that is not a regular one is, for the error line; empty for a regular file.
std::string notRegular(mode_t mode)
{
    if (S_ISFIFO(mode)) {
        return "is a FIFO (a named pipe), not a file";
    }
    if (S_ISDIR(mode)) {
        return "is a folder, not a file";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "is a device, not a file";
    }
    if (S_ISSOCK(mode)) {
        return "is a socket, not a file";
    }
    // Catches whatever kind the tests above have no words for, so that an empty answer can only
    // mean a regular file.
    if (!S_ISREG(mode)) {
        return "is not a regular file";
    }
    return "";
}

std::runtime_error tooLarge(const std::string& named)
{
    const std::size_t bytesPerKiB = 1024;
    return std::runtime_error(named + " is larger than " +
                              std::to_string(settingFileLimit / bytesPerKiB) +
                              " KiB: not a file of this setting");
}

// The permission bits as chmod takes them, "0644".
std::string octal(mode_t mode)
{
    const std::size_t digits = 4; // the set-user-ID, sticky and such, then rwx three times
    std::string text(digits, '0');
    const unsigned digitBits = 3;
    const unsigned digitMask = 7;
    for (std::size_t place = text.size(); place > 0; --place) {
        text[place - 1] = static_cast<char>('0' + (mode & digitMask));
        mode >>= digitBits;
    }
    return text;
}

std::string readChecked(const std::string& path, const std::string& what, bool secret)
{
    const char* name = cString(path, what);
    const std::string named = what + path; // holds no NUL: cString saw to that
    const Fd file(kit::sys().open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (file.get() < 0) {
        throw std::runtime_error("cannot read " + named + ": " + errorText(errno));
    }
    struct stat status {};
    if (kit::sys().fstat(file.get(), &status) != 0) {
        throw std::runtime_error("cannot read " + named + ": " + errorText(errno));
    }
    const std::string kind = notRegular(status.st_mode);
    if (!kind.empty()) {
        throw std::runtime_error(named + " " + kind);
    }
    const mode_t groupAndOthers = S_IRWXG | S_IRWXO;
    if (secret && (status.st_mode & groupAndOthers) != 0) {
        throw std::runtime_error(named + " holds a secret and others may read or change it (mode " +
                                 octal(status.st_mode) + "): make it 0600 or stricter (chmod 600)");
    }
    if (status.st_size == 0) {
        throw std::runtime_error(named + " is empty");
    }
    if (static_cast<unsigned long long>(status.st_size) > settingFileLimit) {
        throw tooLarge(named);
    }
    // One byte more than the limit, so that a file that grew since the fstat is seen to.
    std::string bytes(settingFileLimit + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = kit::sys().read(file.get(), &bytes[filled], bytes.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw std::runtime_error("cannot read " + named + ": " + errorText(errno));
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    if (filled > settingFileLimit) {
        throw tooLarge(named);
    }
    if (filled == 0) {
        throw std::runtime_error(named + " is empty");
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace

std::string readSettingFile(const std::string& path, const std::string& what)
{
    return readChecked(path, what, false);
}

std::string readPrivateSettingFile(const std::string& path, const std::string& what)
{
    return readChecked(path, what, true);
}

} // namespace kit::net
