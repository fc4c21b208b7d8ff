/*
 * Routes the stop signals to onStop and reports what that handler recorded. Handler and class
 * share only the global state, which is why received() and count() are static. The pipe's write
 * end is published and the counters zeroed before the first handler goes in, so an early signal is
 * neither unheard nor wiped out.
 */
#include "StopSignals.h"

#include "SignalHandlers.h"
#include "SystemIo.h"

#include <stdexcept>

namespace {

using signalHandlers::state;

const std::array<int, 3> stopSignals = {SIGINT, SIGTERM, SIGHUP};

} // namespace

StopSignals::StopSignals(bool vt100Errors)
    : watchdog(vt100Errors), wake([] { return systemError("cannot create the stop pipe"); })
{
    state.stopWakeFd = wake.writeFd();
    // Counted afresh for each run, not from an earlier instance's signals.
    state.firstStop = 0;
    state.stopsSeen = 0;
    for (std::size_t i = 0; i < signalCount; ++i) {
        struct sigaction action = {};
        action.sa_handler = signalHandlers::onStop;
        sigemptyset(&action.sa_mask);
        if (sigaction(stopSignals.at(i), &action, &previous[i]) != 0) {
            // Built before the rollback, whose sigaction calls could overwrite the errno it reads.
            const std::runtime_error error = systemError("cannot install a signal handler");
            // Only entries below i were replaced: when SIGTERM's fails, i is 1 and SIGINT's alone
            // is put back.
            for (std::size_t j = 0; j < i; ++j) {
                sigaction(stopSignals.at(j), &previous[j], nullptr);
            }
            state.stopWakeFd = -1;
            throw error;
        }
    }
}

StopSignals::~StopSignals()
{
    for (std::size_t i = 0; i < signalCount; ++i) {
        sigaction(stopSignals.at(i), &previous[i], nullptr);
    }
    state.stopWakeFd = -1;
}

int StopSignals::received()
{
    return state.firstStop.load();
}

int StopSignals::count()
{
    return state.stopsSeen.load();
}
