/*
 * Takes the process id and host name of the running process.
 */
#include "kit/saver/Message.h"

#include <climits>
#include <unistd.h>

#include <array>

namespace kit {

Origin thisRun()
{
    Origin origin;
    origin.processId = static_cast<long>(getpid());
    std::array<char, HOST_NAME_MAX + 1> name{};
    // One byte is held back, so a truncated name still ends in NUL.
    if (gethostname(name.data(), name.size() - 1) == 0) {
        origin.hostName = name.data();
    }
    return origin;
}

} // namespace kit
