#include "SignalHandlers.h"

#include "SystemIo.h"

#include <stdexcept>

namespace signalHandlers {

State state;

Installed::Installed(SignalUse use, Handler handler)
{
    const std::vector<HandledSignal> table = handledSignalTable();
    previous.reserve(table.size()); // no allocation between two installs
    for (const HandledSignal& handled : table) {
        if (handled.use != use) {
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = handled.flags;
        struct sigaction earlier = {};
        if (sigaction(handled.number, &action, &earlier) != 0) {
            const std::runtime_error error = systemError("cannot install a signal handler");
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

} // namespace signalHandlers
