#include "src/signals/SignalHandlers.h"

#include "kit/SystemIo.h"

#include <stdexcept>

namespace app::signalHandlers {

State state;

Installed::Installed(SignalUse use, Handler handler)
{
    const std::vector<HandledSignal> table = handledSignalTable();
    previous.reserve(table.size()); // no allocation between two installs
    // While one handler of a use runs, the others of that use wait: a second stop signal sent
    // just after the first must not run its handler ahead of the first's, which would count
    // it as the first.
    sigset_t together;
    sigemptyset(&together);
    for (const HandledSignal& handled : table) {
        if (handled.use == use) {
            sigaddset(&together, handled.number);
        }
    }
    for (const HandledSignal& handled : table) {
        if (handled.use != use) {
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = handler;
        action.sa_mask = together;
        action.sa_flags = handled.flags;
        struct sigaction earlier = {};
        if (sigaction(handled.number, &action, &earlier) != 0) {
            const std::runtime_error error = kit::systemError("cannot install a signal handler");
            restore();
            throw error;
        }
        previous.emplace_back(handled.number, earlier);
    }
}

Installed::~Installed()
{
    restore();
}

void Installed::restore()
{
    for (const auto& [number, earlier] : previous) {
        sigaction(number, &earlier, nullptr);
    }
    previous.clear();
}

} // namespace app::signalHandlers
