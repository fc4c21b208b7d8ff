#pragma once

#include "src/signals/SignalHandlers.h"
#include "src/signals/WakePipe.h"

#include <optional>

namespace app {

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

    // Throws std::runtime_error when the pipe cannot be made or the handlers installed.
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
    // The handler of the three: SIGTSTP puts the terminal back as it was, stops as the
    // default action does and carries on here once continued; SIGCONT and SIGWINCH record the
    // event and wake the pipe.
    static void onSignal(int number);

    WakePipe events;
    std::optional<signalHandlers::Installed> handlers; // once the record is set up for them
};

} // namespace app
