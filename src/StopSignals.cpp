#include "StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What the handler must reach; lock-free atomics are safe to touch from a handler.
std::atomic<int> firstSignal{0};
std::atomic<int> signalsSeen{0};
int wakePipe[2] = {-1, -1};
static_assert(std::atomic<int>::is_always_lock_free);

void onStopSignal(int number)
{
    const int savedErrno = errno;
    int none = 0;
    firstSignal.compare_exchange_strong(none, number);
    signalsSeen.fetch_add(1);
    const char byte = 0;
    // Non-blocking: if the pipe is full, it is readable already.
    [[maybe_unused]] const ssize_t written = write(wakePipe[1], &byte, 1);
    errno = savedErrno;
}

std::runtime_error systemError(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

StopSignals::StopSignals()
{
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw systemError("cannot create the stop pipe");
    }
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < signalCount; ++i) {
        if (sigaction(stopSignals[i], &action, &previous[i]) != 0) {
            const std::runtime_error error = systemError("cannot install a signal handler");
            for (int j = 0; j < i; ++j) {
                sigaction(stopSignals[j], &previous[j], nullptr);
            }
            close(wakePipe[0]);
            close(wakePipe[1]);
            throw error;
        }
    }
}

StopSignals::~StopSignals()
{
    for (int i = 0; i < signalCount; ++i) {
        sigaction(stopSignals[i], &previous[i], nullptr);
    }
    close(wakePipe[0]);
    close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
}

int StopSignals::wakeFd() const
{
    return wakePipe[0];
}

int StopSignals::received()
{
    return firstSignal.load();
}

int StopSignals::count()
{
    return signalsSeen.load();
}
