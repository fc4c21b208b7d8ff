#pragma once

#include <chrono>

namespace kit::net {

// The clock of every deadline: steady, so that a change of the system's time neither cuts a
// wait short nor makes it endless.
using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, rounded up (poll takes no less), 0 once it has passed.
int millisecondsUntil(Clock::time_point deadline);

// Waits for events on fd until the deadline, through an interrupting signal. Returns the
// events seen, 0 when the deadline passed first, or POLLERR when poll itself failed: the next
// call on fd then says what is wrong.
short waitFor(int fd, short events, Clock::time_point deadline);

} // namespace kit::net
