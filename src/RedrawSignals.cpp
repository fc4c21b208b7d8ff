/*
 * Publishes a pipe's write end in the shared signal state, then installs three handlers. take()
 * empties the pipe and clears the flags. Destruction undoes the setup in reverse order.
 */
#include "RedrawSignals.h"

#include "SignalHandlers.h"

#include <stdexcept>

namespace {

using signalHandlers::state;

const std::array<int, 3> handled = {SIGTSTP, SIGCONT, SIGWINCH};

} // namespace

RedrawSignals::RedrawSignals()
    : events(
          [] { return std::runtime_error("cannot set up line editing: no pipe for its signals"); })
{
    state.redrawWakeFd.store(events.writeFd());
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < signalCount; ++i) {
        action.sa_handler = handled[i] == SIGTSTP   ? signalHandlers::onSuspend
                            : handled[i] == SIGCONT ? signalHandlers::onContinue
                                                    : signalHandlers::onResize;
        sigaction(handled[i], &action, &previous[i]);
    }
}

RedrawSignals::~RedrawSignals()
{
    // Handlers are replaced first, while the descriptor they use is still published.
    for (std::size_t i = 0; i < signalCount; ++i) {
        sigaction(handled[i], &previous[i], nullptr);
    }
    state.redrawWakeFd.store(-1);
}

RedrawSignals::Events RedrawSignals::take()
{
    // Drained before the flags are read: a signal landing in between leaves the pipe readable, so
    // no wake-up is lost.
    events.drain();
    Events taken;
    taken.continued = state.continued.exchange(false);
    taken.resized = state.resized.exchange(false);
    return taken;
}
