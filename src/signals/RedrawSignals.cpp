/*
 * Turns terminal signals into events: the handler sets a flag and wakes a pipe, and take()
 * collects both. A suspend runs wholly inside the handler, which resumes once the process is
 * continued.
 */
#include "src/signals/RedrawSignals.h"

#include "src/signals/TerminalModes.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace app {

namespace {

using signalHandlers::state;

void suspend()
{
    terminalModes::restore();
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    struct sigaction mine = {};
    sigaction(SIGTSTP, &byDefault, &mine);
    sigset_t suspend;
    sigemptyset(&suspend);
    sigaddset(&suspend, SIGTSTP);
    // SIGTSTP is blocked while its own handler runs; without this the raise would stay pending
    // instead of stopping here.
    pthread_sigmask(SIG_UNBLOCK, &suspend, nullptr);
    raise(SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &suspend, nullptr);
    sigaction(SIGTSTP, &mine, nullptr);
}

} // namespace

RedrawSignals::RedrawSignals()
    : events(
          [] { return std::runtime_error("cannot set up line editing: no pipe for its signals"); })
{
    // Set before the handlers go in, so that the first signal finds the pipe.
    state.redrawWakeFd.store(events.writeFd());
    try {
        handlers.emplace(SignalUse::redraw, onSignal);
    } catch (...) {
        state.redrawWakeFd.store(-1);
        throw;
    }
}

RedrawSignals::~RedrawSignals()
{
    handlers.reset();
    state.redrawWakeFd.store(-1);
}

void RedrawSignals::onSignal(int number)
{
    if (number == SIGTSTP) {
        const int savedErrno = errno;
        suspend();
        errno = savedErrno;
        return;
    }
    (number == SIGCONT ? state.continued : state.resized).store(true);
    WakePipe::wake(state.redrawWakeFd.load());
}

RedrawSignals::Events RedrawSignals::take()
{
    // Drained before the flags are read: a signal in between causes at most one empty wake-up,
    // never a flag left without one.
    events.drain();
    Events taken;
    taken.continued = state.continued.exchange(false);
    taken.resized = state.resized.exchange(false);
    return taken;
}

} // namespace app
