#include "src/signals/SaverWatchdog.h"

#include "kit/SystemIo.h"
#include "src/signals/TerminalModes.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace app {

namespace {

using signalHandlers::state;

const long nanosPerMilli = 1'000'000;
const long millisPerSecond = 1000;
const std::size_t decimalBase = 10;
// How often the escape looks again while the program's own stop is under way.
const long escapeRecheckMs = 250;
// The escape's line: fixed text, two numbers and the identifiers of one message.
const std::size_t escapeLineSize = 512;
const unsigned int printableFirst = 0x20;
const unsigned int printableLast = 0x7e;
// "\\xff" and its terminating null.
const std::size_t byteEscapeSize = 5;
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

// The identifiers noted of the queue's first message, copied into ids (of firstIdsCapacity);
// false when no attempt of it threw MaybeSaved, or the worker is rewriting the note right now.
bool firstMessageNote(std::array<char, signalHandlers::State::firstIdsCapacity>& ids,
                      std::size_t& size)
{
    const unsigned before = state.firstNoteVersion.load();
    if (before % 2 != 0 || !state.firstMaybeStored.load()) {
        return false;
    }
    size = std::min(state.firstIdsSize.load(), ids.size());
    for (std::size_t i = 0; i < size; ++i) {
        ids[i] = state.firstIds[i].load();
    }
    if (state.firstNoteVersion.load() != before) {
        size = 0;
        return false;
    }
    return true;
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
        throw kit::systemError("cannot create the stop timer");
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
    // Room is kept for the line's end, also where the identifiers fill the buffer.
    const char* last = line.data() + line.size() - 2;
    if (state.clearRowFirst) {
        end = append(end, last, "\r\033[K");
    }
    end = append(end, last, saverStuck ? "The saver did not return" : "Stopped at once");
    // No queue to look at: it has delivered everything and is gone (the saver's teardown).
    const std::atomic<std::size_t>* counter = state.pendingMessages.load();
    const std::size_t left = counter != nullptr ? counter->load() : 0;
    // While a Save runs (the queue is watched, so it is no factory nor teardown), the first
    // message is with the saver: it may have left, as it may have on an attempt that threw
    // MaybeSaved.
    std::array<char, signalHandlers::State::firstIdsCapacity> ids{};
    std::size_t idsSize = 0;
    const bool noted = left > 0 && firstMessageNote(ids, idsSize);
    const bool inDelivery = left > 0 && inPlugin();
    if (left == 0) {
        end = append(end, last, ": no message was pending, nothing was lost");
    } else if (inDelivery || noted) {
        end = append(end, last, inDelivery ? ": the message in delivery" : ": the oldest message");
        end = append(end, last, " may have been stored");
        if (idsSize > 0) {
            end = append(end, last, " (id ");
            for (std::size_t i = 0; i < idsSize && end < last; ++i) {
                *end++ = ids[i];
            }
            end = append(end, last, ")");
        }
        const std::size_t others = left - 1;
        if (others == 0) {
            end = append(end, last, ", no other was pending");
        } else {
            end = append(end, last, ", ");
            end = appendNumber(end, last, others);
            end = append(end, last, others == 1 ? " other was" : " others were");
            end = append(end, last, " not saved");
        }
    } else {
        end = append(end, last, ": ");
        end = appendNumber(end, last, left);
        end = append(end, last, left == 1 ? " message was" : " messages were");
        end = append(end, last, " not saved");
    }
    end = append(end, line.data() + line.size(), ".\n");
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

void SaverWatchdog::noteFirstMessage(bool maybeStored, const std::vector<std::string>& ids)
{
    std::string shown;
    for (const std::string& named : ids) {
        shown += shown.empty() ? "" : " or ";
        for (const char byte : named) {
            const auto value = static_cast<unsigned char>(byte);
            if (value >= printableFirst && value <= printableLast) {
                shown += byte;
            } else {
                std::array<char, byteEscapeSize> code{};
                std::snprintf(code.data(), code.size(), "\\x%02x", value);
                shown += code.data();
            }
        }
    }
    const std::size_t size = std::min(shown.size(), state.firstIds.size());
    state.firstNoteVersion.fetch_add(1); // odd: being written
    state.firstMaybeStored = maybeStored;
    for (std::size_t i = 0; i < size; ++i) {
        state.firstIds[i] = shown[i];
    }
    state.firstIdsSize = size;
    state.firstNoteVersion.fetch_add(1);
}

} // namespace app
