#pragma once

#include "kit/Fd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kit {

// The folder part of a file's name, "." for a name without one.
std::string folderOf(const std::string& path);

// The folder of a file that a saver opens by name. In a sticky folder that every user may
// write (/tmp), the kernel's rules for planted files hold whatever fs.protected_symlinks,
// protected_regular and protected_fifos say: a link as the last part of the name is followed,
// and an existing file or FIFO there is opened, only when it belongs to the folder's owner or
// to the program's effective user. The sticky bit keeps anyone else from swapping such an
// entry afterwards. Elsewhere, and for links in the folder part of a name, names are
// followed as usual: a user's own link to a log is a feature.
class SharedFolder {
public:
    // Opens the folder of path. Every error reads "<what> "<shown>": <reason>".
    SharedFolder(std::string path, std::string what, std::string shown);
    SharedFolder(const std::string& path, const std::string& what) : SharedFolder(path, what, path)
    {
    }

    // open(2) of the path with flags and mode, under the rules above; it does not wait on a
    // planted FIFO.
    [[nodiscard]] Fd open(int flags, mode_t mode) const;

    // For a library that opens the file by name itself and must not follow links: the path
    // with every link resolved, each link on the way and the file judged by the rules above. A
    // missing file is created empty with newFileMode (O_EXCL, never through a link). In a
    // shared folder each side file (the path and a suffix, a library's journal) must be
    // missing or belong to the folder's owner or the program's user; a missing one is created
    // empty with the file's mode, so that no one can plant it later.
    [[nodiscard]] std::string prepare(mode_t newFileMode,
                                      const std::vector<std::string>& sideSuffixes) const;

    [[nodiscard]] std::runtime_error error(const std::string& reason) const;

private:
    [[nodiscard]] std::string prepare(mode_t newFileMode,
                                      const std::vector<std::string>& sideSuffixes,
                                      int linksFollowed) const;
    [[nodiscard]] bool shared() const;
    // Throws when entry (of the name, or of side) is a link, file or FIFO planted by another.
    void judge(const struct stat& entry, const std::string& side = {}) const;
    // judge() for the entry name in the folder, if there is one.
    void judgeIfThere(const std::string& name) const;
    // Creates the file, empty; false when something of that name is there already.
    bool create(mode_t mode, struct stat& entry) const;
    // Where the link at the name points, as a path from here.
    [[nodiscard]] std::string linkTarget() const;
    void prepareSide(const std::string& suffix, mode_t mode) const;
    [[nodiscard]] struct stat entryOf(const std::string& name) const;
    [[nodiscard]] std::string realFolder() const;

    std::string path;
    std::string what;
    std::string shown;
    std::string folderName;
    std::string base;
    Fd folder;
    struct stat folderStatus {};
};

} // namespace kit
