#pragma once

#include "src/signals/SaverWatchdog.h"
#include "src/signals/SignalHandlers.h"
#include "src/signals/WakePipe.h"

#include <optional>

namespace app {

// Turns SIGINT, SIGTERM and SIGHUP into a stop request for as long as it lives: the handler
// records the signal and makes wakeFd() readable, so that a reader waiting on it wakes at
// once, whether the signal came before or during its wait. The second stop signal arms the
// watchdog for a stuck saver (see SaverWatchdog); a third ends the process at once in any
// case, with a line that says so and how many messages were not saved. One instance at a time.
class StopSignals {
public:
    // Throws std::runtime_error when the handlers, the watchdog's timer or the wake-up pipe
    // cannot be set up. vt100Errors: standard error is a terminal that takes VT100 sequences,
    // so the escape's line clears the cursor's row first.
    explicit StopSignals(bool vt100Errors = false);
    // Puts back the earlier handlers, disarms the escape and closes the pipe.
    ~StopSignals();

    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    StopSignals(StopSignals&&) = delete;
    StopSignals& operator=(StopSignals&&) = delete;

    // Readable from the first stop request on; never drained.
    [[nodiscard]] int wakeFd() const { return wake.readFd(); }
    // The first stop signal's number since the latest instance was made, 0 while none has
    // come. Safe from any thread, and still valid once that instance is gone.
    static int received();
    // How many stop signals have come since the latest instance was made. As received().
    static int count();

private:
    // The handler of the stop signals: records the stop, wakes the stop pipe; the second arms
    // the watchdog, a third ends the process at once.
    static void onStop(int number);

    SaverWatchdog watchdog;
    WakePipe wake;
    std::optional<signalHandlers::Installed> handlers; // once the record is set up for them
};

} // namespace app
