/*
 * Each handler leaves its news in the shared atomic state, then wakes a pipe so that ordinary code
 * can act outside signal context. Repeated stop signals escalate by their count. Suspension is
 * dealt with wholly inside its handler.
 */
#include "SignalHandlers.h"

#include "SaverWatchdog.h"
#include "TerminalModes.h"
#include "WakePipe.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>

namespace signalHandlers {

State state;

void onStop(int number)
{
    // The interrupted code may be about to read errno, so it must come back unchanged.
    const int savedErrno = errno;
    int none = 0;
    // Succeeds only while firstStop is 0: SIGINT then SIGTERM leaves SIGINT recorded.
    state.firstStop.compare_exchange_strong(none, number);
    const int seen = state.stopsSeen.fetch_add(1) + 1;
    if (seen == 2) {
        SaverWatchdog::arm(SaverWatchdog::escapeDelayMs);
    } else if (seen > 2) {
        SaverWatchdog::escapeNow(false);
    }
    WakePipe::wake(state.stopWakeFd.load());
    errno = savedErrno;
}

void onEscapeTimer(int /*number*/)
{
    SaverWatchdog::expired();
}

void onSuspend(int /*number*/)
{
    const int savedErrno = errno;
    terminalModes::restore();
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    struct sigaction mine = {};
    sigaction(SIGTSTP, &byDefault, &mine);
    sigset_t suspend;
    sigemptyset(&suspend);
    sigaddset(&suspend, SIGTSTP);
    // SIGTSTP is normally blocked inside its own handler, so without this the raised signal would
    // only stay pending.
    pthread_sigmask(SIG_UNBLOCK, &suspend, nullptr);
    raise(SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &suspend, nullptr);
    sigaction(SIGTSTP, &mine, nullptr);
    errno = savedErrno;
}

void onContinue(int /*number*/)
{
    state.continued.store(true);
    WakePipe::wake(state.redrawWakeFd.load());
}

void onResize(int /*number*/)
{
    state.resized.store(true);
    WakePipe::wake(state.redrawWakeFd.load());
}

} // namespace signalHandlers
