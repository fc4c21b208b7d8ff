#include "src/signals/TerminalModes.h"

#include "src/signals/SignalHandlers.h"

#include <termios.h>

namespace app::terminalModes {

using signalHandlers::state;

bool save(int fd)
{
    state.savedModesFd.store(-1);
    if (tcgetattr(fd, &state.savedModes) != 0) {
        return false;
    }
    state.savedModesFd.store(fd);
    return true;
}

void forget()
{
    state.savedModesFd.store(-1);
}

void restore()
{
    const int fd = state.savedModesFd.load();
    if (fd >= 0) {
        // TCSANOW: waiting for the output to drain could hang an exit.
        tcsetattr(fd, TCSANOW, &state.savedModes);
    }
}

} // namespace app::terminalModes
