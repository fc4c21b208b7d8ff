/*
 * Turns inotify's events for one folder into a bounded wait on a condition. The constructor sets
 * the watch before waitFor runs, so a change made between a done() check and poll stays queued and
 * wakes it at once.
 */
#include "tests/support/FolderWatch.h"

#include "kit/SystemIo.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

FolderWatch::FolderWatch(const std::string& folder) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    const std::uint32_t changes =
        IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    if (fd < 0 || inotify_add_watch(fd, folder.c_str(), changes) < 0) {
        // close may overwrite errno, so it is kept first.
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("cannot watch " + folder + ": " + kit::errorText(error));
    }
}

FolderWatch::~FolderWatch()
{
    close(fd);
}

bool FolderWatch::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) const
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    std::array<char, 4096> events{};
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd ready{fd, POLLIN, 0};
        // The cast rounds down: with 5.7 ms left, 6 are waited, not 5. A signal (EINTR) just leads
        // to another done() check.
        if (poll(&ready, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("poll: ") + kit::errorText(errno));
        }
        // Only that something changed matters: drain the events.
        while (read(fd, events.data(), events.size()) > 0) {
        }
    }
    return true;
}
