#pragma once

#include <array>
#include <stdexcept>

namespace app {

// A self-pipe: a signal handler or another thread makes readFd() readable, so that a poll on
// it wakes at once, whether the wake-up came before or during the wait. Both ends are
// non-blocking and closed on exec.
class WakePipe {
public:
    // failure makes the error thrown when the pipe cannot be made (errno says why).
    explicit WakePipe(std::runtime_error (*failure)());
    ~WakePipe();

    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    WakePipe(WakePipe&&) = delete;
    WakePipe& operator=(WakePipe&&) = delete;

    [[nodiscard]] int readFd() const { return ends[0]; }
    [[nodiscard]] int writeFd() const { return ends[1]; }

    // Makes the pipe readable. Async-signal-safe; keeps errno.
    void wake() const { wake(ends[1]); }
    // The same for the pipe whose write end is writeFd; does nothing for -1.
    static void wake(int writeFd);
    // Reads all that is waiting, so that the pipe is no longer readable.
    void drain() const;

private:
    std::array<int, 2> ends = {-1, -1};
};

} // namespace app
