#pragma once

#include "WakePipe.h"

#include <array>
#include <csignal>
#include <cstddef>

// SIGTSTP, SIGCONT and SIGWINCH as the line editor needs them, for as long as this lives
// (libedit's own signal handling stays off): Ctrl-Z puts the terminal's settings back before
// the process stops, and a continue or a resize makes fd() readable, for the editor to draw
// its line again. One instance at a time.
class RedrawSignals {
public:
    struct Events {
        bool continued = false;
        bool resized = false;
    };

    // Throws std::runtime_error when the pipe cannot be made.
    RedrawSignals();
    // Puts back the earlier handlers and closes the pipe.
    ~RedrawSignals();

    RedrawSignals(const RedrawSignals&) = delete;
    RedrawSignals& operator=(const RedrawSignals&) = delete;
    RedrawSignals(RedrawSignals&&) = delete;
    RedrawSignals& operator=(RedrawSignals&&) = delete;

    // Readable while events wait to be taken.
    [[nodiscard]] int fd() const { return events.readFd(); }
    // What came since the last call.
    Events take();

private:
    static constexpr std::size_t signalCount = 3;
    WakePipe events;
    std::array<struct sigaction, signalCount> previous = {};
};
