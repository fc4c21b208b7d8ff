#include "SaverWatchdog.h"

#include "SystemIo.h"
#include "TerminalModes.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <stdexcept>

namespace {

using signalHandlers::state;

const long nanosPerMilli = 1'000'000;
const long millisPerSecond = 1000;
const std::size_t decimalBase = 10;
// How often the escape looks again while the program's own stop is under way.
const long escapeRecheckMs = 250;
// The escape's line: a fixed text and one number.
const std::size_t escapeLineSize = 160;
const int signalStatusBase = 128;

// Appends text at end, never past last; returns the new end.
char* append(char* end, const char* last, const char* text)
{
    while (*text != '\0' && end < last) {
        *end++ = *text++;
    }
    return end;
}

char* appendNumber(char* end, const char* last, std::size_t number)
{
    std::array<char, std::numeric_limits<std::size_t>::digits10 + 1> digits{};
    std::size_t used = 0;
    do {
        digits[used++] = static_cast<char>('0' + number % decimalBase);
        number /= decimalBase;
    } while (number > 0);
    while (used > 0 && end < last) {
        *end++ = digits[--used];
    }
    return end;
}

// Whether plug-in code runs now, on any thread.
bool inPlugin()
{
    return state.pluginCalls.load() > 0;
}

} // namespace

SaverWatchdog::SaverWatchdog(bool clearRowFirst)
{
    sigevent onExpiry{};
    onExpiry.sigev_notify = SIGEV_SIGNAL;
    onExpiry.sigev_signo = escapeTimerSignal();
    if (timer_create(CLOCK_MONOTONIC, &onExpiry, &timer) != 0) {
        throw systemError("cannot create the stop timer");
    }
    state.escapeTimer = timer;
    state.clearRowFirst = clearRowFirst;
    try {
        handler.emplace(SignalUse::escape, onTimer);
    } catch (...) {
        timer_delete(timer);
        throw;
    }
}

SaverWatchdog::~SaverWatchdog()
{
    // First, so that the timer cannot go off once its handler is gone.
    timer_delete(timer);
    handler.reset();
}

void SaverWatchdog::onTimer(int /*number*/)
{
    expired();
}

void SaverWatchdog::arm(long delayMs)
{
    itimerspec delay{};
    delay.it_value.tv_sec = delayMs / millisPerSecond;
    delay.it_value.tv_nsec = (delayMs % millisPerSecond) * nanosPerMilli;
    timer_settime(state.escapeTimer.load(), 0, &delay, nullptr);
}

void SaverWatchdog::expired()
{
    if (!inPlugin()) {
        const int savedErrno = errno;
        arm(escapeRecheckMs);
        errno = savedErrno;
        return;
    }
    escapeNow(true);
}

// Formats into a local buffer, then write and _exit.
void SaverWatchdog::escapeNow(bool saverStuck)
{
    std::array<char, escapeLineSize> line{};
    char* end = line.data();
    const char* last = line.data() + line.size();
    if (state.clearRowFirst) {
        end = append(end, last, "\r\033[K");
    }
    end = append(end, last, saverStuck ? "The saver did not return" : "Stopped at once");
    // No queue to look at: it has delivered everything and is gone (the saver's teardown).
    const std::atomic<std::size_t>* counter = state.pendingMessages.load();
    const std::size_t left = counter != nullptr ? counter->load() : 0;
    if (left == 0) {
        end = append(end, last, ": no message was pending, nothing was lost");
    } else {
        end = append(end, last, ": ");
        end = appendNumber(end, last, left);
        end = append(end, last, left == 1 ? " message was" : " messages were");
        end = append(end, last, " not saved");
    }
    end = append(end, last, ".\n");
    terminalModes::restore(); // the line editor may have left the terminal raw
    [[maybe_unused]] const ssize_t written =
        write(STDERR_FILENO, line.data(), static_cast<std::size_t>(end - line.data()));
    _exit(signalStatusBase + state.firstStop.load());
}

SaverWatchdog::Watched::Watched(const std::atomic<std::size_t>& pending)
{
    state.pendingMessages = &pending;
}

SaverWatchdog::Watched::~Watched()
{
    state.pendingMessages = nullptr;
}
