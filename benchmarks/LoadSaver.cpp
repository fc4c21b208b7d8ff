#include "benchmarks/LoadSaver.h"

#include "include/app/ISaver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

using namespace app; // the program's classes under test

std::unique_ptr<SaverLib> loadSaver(const char* folder, const std::string& destination)
{
    const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot open the working directory");
    }
    if (chdir(folder) != 0) {
        const int error = errno;
        close(here);
        throw std::system_error(error, std::generic_category(),
                                std::string("cannot enter ") + folder);
    }
    std::unique_ptr<SaverLib> lib;
    try {
        lib = std::make_unique<SaverLib>(destination, ISaver::Middle);
    } catch (...) {
        // The factory's error is the one to report, whether or not the way back fails; a
        // fortified fchdir wants its result taken, which a cast to void is not.
        const int back = fchdir(here);
        static_cast<void>(back);
        close(here);
        throw;
    }
    const int back = fchdir(here);
    close(here);
    if (back != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot return to the working directory");
    }
    return lib;
}
