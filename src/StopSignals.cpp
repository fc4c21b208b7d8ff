#include "StopSignals.h"

#include "HandledSignals.h"
#include "SaverLib.h"
#include "SystemIo.h"
#include "TerminalModes.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// The stop signals; the escape's timer sends escapeTimerSignal().
const std::array<int, 3> stopSignals = {SIGINT, SIGTERM, SIGHUP};
const long nanosPerMilli = 1'000'000;
const long millisPerSecond = 1000;
const std::size_t decimalBase = 10;
// How often the escape looks again while the program's own stop is under way.
const long escapeRecheckMs = 250;
// The escape's line: a fixed text and one number.
const std::size_t escapeLineSize = 160;
const int signalStatusBase = 128;

// What the handlers must reach; lock-free atomics are safe to touch from a handler.
std::atomic<int> firstSignal{0};
std::atomic<int> signalsSeen{0};
std::array<int, 2> wakePipe = {-1, -1};
std::atomic<timer_t> escape{nullptr};
std::atomic<bool> clearRowFirst{false};
std::atomic<const std::atomic<std::size_t>*> pendingMessages{nullptr};
std::atomic<const std::atomic<bool>*> saverBusy{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<timer_t>::is_always_lock_free);
static_assert(std::atomic<const std::atomic<std::size_t>*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

void armEscape(long delayMs)
{
    itimerspec delay{};
    delay.it_value.tv_sec = delayMs / millisPerSecond;
    delay.it_value.tv_nsec = (delayMs % millisPerSecond) * nanosPerMilli;
    timer_settime(escape.load(), 0, &delay, nullptr);
}

[[noreturn]] void escapeNow(bool saverStuck);

void onStopSignal(int number)
{
    const int savedErrno = errno;
    int none = 0;
    firstSignal.compare_exchange_strong(none, number);
    const int seen = signalsSeen.fetch_add(1) + 1;
    if (seen == 2) {
        armEscape(StopSignals::escapeDelayMs);
    } else if (seen > 2) {
        escapeNow(false);
    }
    const char byte = 0;
    // Non-blocking: if the pipe is full, it is readable already.
    [[maybe_unused]] const ssize_t written = write(wakePipe[1], &byte, 1);
    errno = savedErrno;
}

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

// Whether plug-in code runs now: the watched queue's worker is inside Save, or the main
// thread is in the factory or the saver's destructor.
bool inPlugin()
{
    const std::atomic<bool>* busy = saverBusy.load();
    return (busy != nullptr && busy->load()) || SaverLib::inPluginCode();
}

// Async-signal-safe: formats into a local buffer, then write and _exit. saverStuck: the
// escape's timer found plug-in code still running; otherwise a third stop ends the run.
void escapeNow(bool saverStuck)
{
    std::array<char, escapeLineSize> line{};
    char* end = line.data();
    const char* last = line.data() + line.size();
    if (clearRowFirst) {
        end = append(end, last, "\r\033[K");
    }
    end = append(end, last, saverStuck ? "The saver did not return" : "Stopped at once");
    // No queue to look at: it has delivered everything and is gone (the saver's teardown).
    const std::atomic<std::size_t>* counter = pendingMessages.load();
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
    TerminalModes::restore(); // the line editor may have left the terminal raw
    [[maybe_unused]] const ssize_t written =
        write(STDERR_FILENO, line.data(), static_cast<std::size_t>(end - line.data()));
    _exit(signalStatusBase + firstSignal.load());
}

// The escape's timer: end the process if the saver holds it, else look again a little later.
void onEscapeTimer(int /*number*/)
{
    if (!inPlugin()) {
        const int savedErrno = errno;
        armEscape(escapeRecheckMs);
        errno = savedErrno;
        return;
    }
    escapeNow(true);
}

// The stop signals, then the escape timer's.
int signalNumber(std::size_t index)
{
    return index < stopSignals.size() ? stopSignals.at(index) : escapeTimerSignal();
}

} // namespace

StopSignals::StopSignals(bool vt100Errors)
{
    sigevent onExpiry{};
    onExpiry.sigev_notify = SIGEV_SIGNAL;
    onExpiry.sigev_signo = escapeTimerSignal();
    if (timer_create(CLOCK_MONOTONIC, &onExpiry, &escapeTimer) != 0) {
        throw systemError("cannot create the stop timer");
    }
    if (pipe2(wakePipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        const std::runtime_error error = systemError("cannot create the stop pipe");
        timer_delete(escapeTimer);
        throw error;
    }
    escape = escapeTimer;
    clearRowFirst = vt100Errors;
    // Counted afresh for each run, not from an earlier instance's signals.
    firstSignal = 0;
    signalsSeen = 0;
    for (std::size_t i = 0; i < signalCount; ++i) {
        struct sigaction action = {};
        action.sa_handler = i < stopSignals.size() ? onStopSignal : onEscapeTimer;
        sigemptyset(&action.sa_mask);
        if (sigaction(signalNumber(i), &action, &previous[i]) != 0) {
            const std::runtime_error error = systemError("cannot install a signal handler");
            for (std::size_t j = 0; j < i; ++j) {
                sigaction(signalNumber(j), &previous[j], nullptr);
            }
            timer_delete(escapeTimer);
            close(wakePipe[0]);
            close(wakePipe[1]);
            throw error;
        }
    }
}

StopSignals::~StopSignals()
{
    timer_delete(escapeTimer);
    for (std::size_t i = 0; i < signalCount; ++i) {
        sigaction(signalNumber(i), &previous[i], nullptr);
    }
    close(wakePipe[0]);
    close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): valid only while one lives
int StopSignals::wakeFd() const
{
    return wakePipe[0];
}

int StopSignals::received()
{
    return firstSignal.load();
}

int StopSignals::count()
{
    return signalsSeen.load();
}

StopSignals::Watched::Watched(const std::atomic<std::size_t>& pending,
                              const std::atomic<bool>& saving)
{
    pendingMessages = &pending;
    saverBusy = &saving;
}

StopSignals::Watched::~Watched()
{
    saverBusy = nullptr;
    pendingMessages = nullptr;
}
