/*
 * Stop signals are tallied in the shared signal record, which is filled before the handlers go in
 * and loses its pipe only after they are out.
 */
#include "src/signals/StopSignals.h"

#include "kit/SystemIo.h"
#include "src/signals/SignalHandlers.h"

#include <cerrno>

namespace app {

namespace {

using signalHandlers::state;

} // namespace

StopSignals::StopSignals(bool vt100Errors)
    : watchdog(vt100Errors), wake([] { return kit::systemError("cannot create the stop pipe"); })
{
    state.stopWakeFd = wake.writeFd();
    // Counted afresh for each run, not from an earlier instance's signals.
    state.firstStop = 0;
    state.stopsSeen = 0;
    try {
        handlers.emplace(SignalUse::stop, onStop);
    } catch (...) {
        // The destructor of StopSignals does not run after this throw, yet wake still closes its
        // pipe, so the record must drop the descriptor.
        state.stopWakeFd = -1;
        throw;
    }
}

StopSignals::~StopSignals()
{
    handlers.reset();
    state.stopWakeFd = -1;
}

void StopSignals::onStop(int number)
{
    const int savedErrno = errno;
    int none = 0;
    // Succeeds only while firstStop is 0: SIGINT then SIGTERM keeps SIGINT's number, with seen 1,
    // then 2.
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

int StopSignals::received()
{
    return state.firstStop.load();
}

int StopSignals::count()
{
    return state.stopsSeen.load();
}

} // namespace app
