/*
 * Wakes a poll through a pipe whose ends never block, so a signal handler cannot hang on a full
 * one.
 */
#include "src/signals/WakePipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace app {

namespace {

const std::size_t drainChunk = 256;

} // namespace

WakePipe::WakePipe(std::runtime_error (*failure)())
{
    if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        throw failure();
    }
}

WakePipe::~WakePipe()
{
    close(ends[0]);
    close(ends[1]);
}

void WakePipe::wake(int writeFd)
{
    if (writeFd < 0) {
        return;
    }
    // A failing write would change errno under the code that a handler interrupted.
    const int savedErrno = errno;
    const char byte = 0;
    // Non-blocking: when the pipe is full it is readable already.
    [[maybe_unused]] const ssize_t written = write(writeFd, &byte, 1);
    errno = savedErrno;
}

void WakePipe::drain() const
{
    // With 300 bytes waiting, the reads return 256, 44, then -1, which ends the loop.
    std::array<char, drainChunk> drained{};
    while (read(ends[0], drained.data(), drained.size()) > 0) {
    }
}

} // namespace app
