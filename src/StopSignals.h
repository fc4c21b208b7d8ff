#pragma once

#include <array>
#include <csignal>
#include <cstddef>

// Turns SIGINT, SIGTERM and SIGHUP into a stop request for as long as it lives: the handler
// records the signal and makes wakeFd() readable, so that a reader waiting on it wakes at
// once, whether the signal came before or during its wait. One instance at a time.
class StopSignals {
public:
    // Throws std::runtime_error when the handlers or the wake-up pipe cannot be set up.
    StopSignals();
    // Puts back the earlier handlers and closes the pipe.
    ~StopSignals();

    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    StopSignals(StopSignals&&) = delete;
    StopSignals& operator=(StopSignals&&) = delete;

    // Readable from the first stop request on; never drained.
    [[nodiscard]] int wakeFd() const;
    // The first stop signal's number, 0 while none has come. Safe from any thread.
    static int received();
    // How many stop signals have come. Safe from any thread.
    static int count();

private:
    static constexpr std::size_t signalCount = 3;
    std::array<struct sigaction, signalCount> previous = {};
};
