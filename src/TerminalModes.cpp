#include "TerminalModes.h"

#include <termios.h>

#include <atomic>

namespace {

// What a signal handler must reach: written by the main thread before `saved` is set.
termios savedModes{};
std::atomic<int> savedFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

} // namespace

bool TerminalModes::save(int fd)
{
    savedFd.store(-1);
    if (tcgetattr(fd, &savedModes) != 0) {
        return false;
    }
    savedFd.store(fd);
    return true;
}

void TerminalModes::forget()
{
    savedFd.store(-1);
}

void TerminalModes::restore()
{
    const int fd = savedFd.load();
    if (fd >= 0) {
        // TCSANOW: waiting for the output to drain could hang an exit.
        tcsetattr(fd, TCSANOW, &savedModes);
    }
}
