#include "kit/net/Clock.h"
#include "kit/SystemCalls.h"

#include <poll.h>

#include <cerrno>

namespace kit::net {

int millisecondsUntil(Clock::time_point deadline)
{
    // With 0.4 ms left this gives 1; rounding down to 0 could report the deadline as passed too
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

short waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        const int count = kit::sys().poll(&entry, 1, millisecondsUntil(deadline));
        if (count > 0) {
            return entry.revents;
        }
        if (count == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return POLLERR;
        }
    }
}

} // namespace kit::net
