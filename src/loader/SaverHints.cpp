/*
 * Builds the hint texts from what the file system shows at the time of the call. One function
 * scans the installed savers for something to suggest; the other follows a link to say why it
 * leads nowhere.
 */
#include "SaverHints.h"

#include <filesystem>
#include <set>
#include <system_error>

namespace saverHints {

std::string missingPlugin(const std::string& installedSavers)
{
    namespace fs = std::filesystem;
    std::error_code error;
    std::string hint = "app: no saver plug-in: app looks for it in the working folder only, as " +
                       (fs::current_path(error) / "libsaver.so").string();
    // Sorted, so the list does not depend on the order of the folder's entries.
    std::set<std::string> installed;
    for (const fs::directory_entry& entry : fs::directory_iterator(installedSavers, error)) {
        if (fs::exists(entry.path() / "libsaver.so", error)) {
            installed.insert(entry.path().filename().string());
        }
    }
    // A folder that cannot be opened ends up here too, since the iterator then starts at its end.
    if (installed.empty()) {
        return hint +
               "\napp: pick a saver by linking or copying its libsaver.so there (see man app)";
    }
    // Without a saver named file the first name in order serves: db out of db and syslog.
    const std::string example = installed.count("file") != 0 ? "file" : *installed.begin();
    hint += "\napp: pick a saver by linking it there, e.g. ln -s " +
            (fs::path(installedSavers) / example / "libsaver.so").string() +
            " .\napp: installed savers:";
    for (const std::string& name : installed) {
        hint += " " + name;
    }
    return hint + " (see man app)";
}

std::string danglingLink(const std::string& libraryPath)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path target = fs::read_symlink(libraryPath, error);
    std::string hint = "app: " + libraryPath + " is a link to " + target.string();
    // Resolved against the working folder, which fits a link lying there: in /work/app,
    // ../file/libsaver.so gives /work/file/libsaver.so.
    if (target.is_relative()) {
        hint += ", that is " + (fs::current_path(error) / target).lexically_normal().string();
    }
    // Follows the link to its end, unlike read_symlink, and sets error anew for the message below.
    const fs::file_status status = fs::status(libraryPath, error);
    if (status.type() == fs::file_type::not_found) {
        return hint + ", a file that does not exist";
    }
    // Another reason, such as a folder on the way that this user may not enter.
    return hint + ", which this user cannot open: " + error.message();
}

} // namespace saverHints
