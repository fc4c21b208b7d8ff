#pragma once

#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <ctime>

// Turns SIGINT, SIGTERM and SIGHUP into a stop request for as long as it lives: the handler
// records the signal and makes wakeFd() readable, so that a reader waiting on it wakes at
// once, whether the signal came before or during its wait. One instance at a time.
//
// A saver whose Save never returns holds the queue, and neither it nor its library can be torn
// down while it runs, so the ordinary stop cannot finish. For that case the second stop signal
// arms an escape: if escapeDelayMs later plug-in code still runs (Save on the watched
// queue's worker, or the factory or the saver's destructor on the main thread), one line on
// standard error says that the saver did not return and how many messages were not saved, and the
// process ends at once with 128 + the first signal's number. While the program's own stop is under
// way instead (listing what it gives up on, say) the escape waits on. A third stop signal ends the
// process at once in any case, with a line that says so and how many messages were not saved.
// The escape's timer sends a real-time signal of the program's own (escapeTimerSignal()).
class StopSignals {
public:
    static constexpr long escapeDelayMs = 1500;

    // Throws std::runtime_error when the handlers or the wake-up pipe cannot be set up.
    // vt100Errors: standard error is a terminal that takes VT100 sequences, so the escape's
    // line clears the cursor's row first.
    explicit StopSignals(bool vt100Errors = false);
    // Puts back the earlier handlers, disarms the escape and closes the pipe.
    ~StopSignals();

    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    StopSignals(StopSignals&&) = delete;
    StopSignals& operator=(StopSignals&&) = delete;

    // Readable from the first stop request on; never drained.
    [[nodiscard]] int wakeFd() const;
    // The first stop signal's number since the latest instance was made, 0 while none has
    // come. Safe from any thread, and still valid once that instance is gone.
    static int received();
    // How many stop signals have come since the latest instance was made. As received().
    static int count();

    // For its lifetime the escape looks at a queue: how many messages it has not saved yet,
    // and whether its worker is inside Save.
    class Watched {
    public:
        Watched(const std::atomic<std::size_t>& pending, const std::atomic<bool>& saving);
        ~Watched();
        Watched(const Watched&) = delete;
        Watched& operator=(const Watched&) = delete;
        Watched(Watched&&) = delete;
        Watched& operator=(Watched&&) = delete;
    };

private:
    static constexpr std::size_t signalCount = 4; // the three stop signals and the escape's
    std::array<struct sigaction, signalCount> previous = {};
    timer_t escapeTimer{};
};
