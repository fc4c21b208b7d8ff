/*
 * Makes a new folder when the object is built and deletes it with its contents when the object
 * goes.
 */
#include "benchmarks/ScratchFolder.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace bench {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(const std::string& parent, const std::string& prefix)
{
    std::string pattern = parent + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name; parent must already
    // exist.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot make a folder in " + parent);
    }
    // Made absolute now, so a later change of working directory cannot redirect the removal.
    folder = fs::absolute(pattern).lexically_normal().string();
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored; // a folder left behind is no reason to lose the figures
    fs::remove_all(folder, ignored);
}

} // namespace bench
