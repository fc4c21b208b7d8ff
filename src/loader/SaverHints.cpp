#include "src/loader/SaverHints.h"

#include <filesystem>
#include <set>
#include <system_error>

namespace app::saverHints {

namespace {

// How to pick one of the savers installed under installedSavers, as lines that follow others;
// replace: something lies at the name already, and the link must take its place.
std::string pickSaver(const std::string& installedSavers, bool replace)
{
    namespace fs = std::filesystem;
    std::error_code error;
    std::set<std::string> installed;
    for (const fs::directory_entry& entry : fs::directory_iterator(installedSavers, error)) {
        if (fs::exists(entry.path() / "libsaver.so", error)) {
            installed.insert(entry.path().filename().string());
        }
    }
    const std::string pick = replace ? "\napp: put a saver in its place" : "\napp: pick a saver";
    if (installed.empty()) {
        return pick + " by linking or copying its libsaver.so there (see man app)";
    }
    const std::string example = installed.count("file") != 0 ? "file" : *installed.begin();
    std::string hint = pick + " by linking it there, e.g. ln -s" +
                       std::string(replace ? "f " : " ") +
                       (fs::path(installedSavers) / example / "libsaver.so").string() +
                       " .\napp: installed savers:";
    for (const std::string& name : installed) {
        hint += " " + name;
    }
    return hint + " (see man app)";
}

// The file the loader opened: its full name, and what a link there leads to.
std::string whereItIs(const std::string& libraryPath)
{
    namespace fs = std::filesystem;
    std::error_code error;
    std::string where =
        libraryPath + " (" + fs::absolute(libraryPath, error).lexically_normal().string();
    if (fs::is_symlink(fs::symlink_status(libraryPath, error))) {
        where += ", a link to " + fs::canonical(libraryPath, error).string();
    }
    return where + ")";
}

} // namespace

std::string missingPlugin(const std::string& installedSavers)
{
    namespace fs = std::filesystem;
    std::error_code error;
    return "app: no saver plug-in: app looks for it in the working folder only, as " +
           (fs::current_path(error) / "libsaver.so").string() + pickSaver(installedSavers, false);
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

std::string unloadablePlugin(const std::string& libraryPath, const std::string& loaderText,
                             const std::string& installedSavers)
{
    // The loader names the file it could not open: where that is not the plug-in, the plug-in
    // is fine and needs a library this system lacks.
    const std::string missing = ": cannot open shared object file";
    const std::size_t named = loaderText.find(missing);
    if (named != std::string::npos && loaderText.compare(0, named, libraryPath) != 0) {
        return "app: " + whereItIs(libraryPath) + " needs " + loaderText.substr(0, named) +
               ", which the loader cannot find: install the packages its saver's page names "
               "(see man app)";
    }
    return "app: " + whereItIs(libraryPath) +
           " is no saver plug-in that can be loaded here: a file damaged or cut short, or one "
           "built for another system" +
           pickSaver(installedSavers, true);
}

std::string noFactory(const std::string& libraryPath, const std::string& installedSavers)
{
    return "app: " + whereItIs(libraryPath) +
           " is a shared library but no saver plug-in: it exports no BuildSaver, the factory "
           "every saver has (a saver is built with app_add_saver, see man app)" +
           pickSaver(installedSavers, true);
}

} // namespace app::saverHints
