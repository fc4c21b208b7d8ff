#pragma once

// The terminal's settings as they were before the line editor changed them, kept where a
// signal handler can reach them, so that every way out the program controls puts them back:
// the end of an edited line, a stop by Ctrl-Z, and an exit straight from a signal handler.
namespace app::terminalModes {

// Records the settings of the terminal on fd; false when fd is not a terminal.
bool save(int fd);
// Forgets them: restore() does nothing from then on.
void forget();
// Puts the recorded settings back at once. Async-signal-safe; does nothing when none are
// recorded.
void restore();

} // namespace app::terminalModes
