#include "src/console/InputBuffer.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace app {

namespace {

const std::size_t chunkSize = std::size_t{64} * 1024;

} // namespace

InputBuffer::InputBuffer(int fd, int wakeFd, std::ostream& prompts)
    : fd(fd), wakeFd(wakeFd), prompts(prompts), buffer(chunkSize), filledEnd(buffer.data())
{
    setg(buffer.data(), buffer.data(), buffer.data());
}

InputBuffer::int_type InputBuffer::underflow()
{
    if (ended) {
        return traits_type::eof();
    }
    if (stopRequested()) {
        return end(true);
    }
    char* next = egptr();
    if (next == filledEnd) {
        if (!fill()) {
            // Only a plain end of input lets an unterminated last line count.
            return end(stopRequested() || failedRead != 0 || !prompts);
        }
        next = buffer.data();
    }
    // Hand out one line at a time, so the stop request is looked at again before the next.
    const auto left = static_cast<std::size_t>(filledEnd - next);
    auto* newline = static_cast<char*>(std::memchr(next, '\n', left));
    setg(next, next, newline != nullptr ? newline + 1 : filledEnd);
    return traits_type::to_int_type(*next);
}

InputBuffer::int_type InputBuffer::end(bool cutsLine)
{
    ended = true;
    // Part of a line has been handed out: fail the read rather than pass the part off as a
    // whole line (getline turns this into badbit).
    if (cutsLine && egptr() != eback() && egptr()[-1] != '\n') {
        throw std::runtime_error("input stopped in the middle of a line");
    }
    return traits_type::eof();
}

bool InputBuffer::stopRequested() const
{
    if (wakeFd < 0) {
        return false;
    }
    pollfd wake{wakeFd, POLLIN, 0};
    return poll(&wake, 1, 0) > 0;
}

bool InputBuffer::fill()
{
    if (!prompts.flush()) {
        return false; // nobody reads the prompts any more: end as at end of input
    }
    std::array<pollfd, 2> fds = {{{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}}};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue; // a stop signal has made wakeFd readable by now
            }
            failedRead = errno;
            return false;
        }
        if (fds[1].revents != 0) {
            return false;
        }
        if ((fds[0].revents & POLLNVAL) != 0) {
            failedRead = EBADF;
            return false;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        const ssize_t count = read(fd, buffer.data(), buffer.size());
        if (count > 0) {
            filledEnd = buffer.data() + count;
            return true;
        }
        if (count == 0) {
            return false; // end of input
        }
        if (errno != EINTR && errno != EAGAIN) {
            failedRead = errno;
            return false;
        }
    }
}

} // namespace app
