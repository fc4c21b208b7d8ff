#include "StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

const std::size_t errorTextSize = 256;
const std::array<int, 3> stopSignals = {SIGINT, SIGTERM, SIGHUP};

// What the handler must reach; lock-free atomics are safe to touch from a handler.
std::atomic<int> firstSignal{0};
std::atomic<int> signalsSeen{0};
std::array<int, 2> wakePipe = {-1, -1};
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
    const int number = errno;
    // strerror_r (GNU form) rather than strerror, which may share one buffer among threads.
    std::array<char, errorTextSize> text{};
    return std::runtime_error(what + ": " + strerror_r(number, text.data(), text.size()));
}

} // namespace

StopSignals::StopSignals()
{
    if (pipe2(wakePipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        throw systemError("cannot create the stop pipe");
    }
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < signalCount; ++i) {
        if (sigaction(stopSignals[i], &action, &previous[i]) != 0) {
            const std::runtime_error error = systemError("cannot install a signal handler");
            for (std::size_t j = 0; j < i; ++j) {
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
    for (std::size_t i = 0; i < signalCount; ++i) {
        sigaction(stopSignals[i], &previous[i], nullptr);
    }
    close(wakePipe[0]);
    close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): valid only while one lives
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
