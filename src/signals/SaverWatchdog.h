#pragma once

#include "src/signals/SignalHandlers.h"

#include <atomic>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace app {

// The escape from a saver that never returns. Such a saver holds the queue, and neither it
// nor its library can be torn down while it runs, so the ordinary stop cannot finish. Once
// armed (by the second stop signal), the watchdog looks escapeDelayMs later whether plug-in
// code still runs (the factory, Save or the saver's destructor, as SaverLib counts them): if so,
// one line on standard error says that the saver did not return, that the message in delivery
// may have been stored (with the identifiers its earlier attempts' ISaver::MaybeSaved named),
// and how many messages were not saved, and the process ends at once with 128 + the first stop
// signal's number. While the program's own stop is under way instead (listing what it gives up on,
// say) it looks again a little later. Its timer sends a real-time signal of the program's own
// (escapeTimerSignal()). One instance at a time.
class SaverWatchdog {
public:
    static constexpr long escapeDelayMs = 1500;

    // Makes the timer and handles its signal. Throws std::runtime_error when either cannot be
    // done. clearRowFirst: standard error is a terminal that takes VT100 sequences, so the
    // escape's line clears the cursor's row first.
    explicit SaverWatchdog(bool clearRowFirst);
    // Deletes the timer, then puts back the earlier handler of its signal.
    ~SaverWatchdog();

    SaverWatchdog(const SaverWatchdog&) = delete;
    SaverWatchdog& operator=(const SaverWatchdog&) = delete;
    SaverWatchdog(SaverWatchdog&&) = delete;
    SaverWatchdog& operator=(SaverWatchdog&&) = delete;

    // Async-signal-safe, as the three below: sets the timer off delayMs from now.
    static void arm(long delayMs);
    // The timer has gone off: escape if plug-in code runs, else look again later.
    static void expired();
    // Writes the escape's line and ends the process. saverStuck: the timer found plug-in code
    // still running; otherwise a third stop ends the run.
    [[noreturn]] static void escapeNow(bool saverStuck);

    // The worker, whenever what is known of the queue's first message changes: whether an
    // attempt of it threw ISaver::MaybeSaved, and the identifiers named. Prepared here for the
    // escape's line, which a signal handler writes; each byte that is no printable ASCII is
    // shown by its value (\x1b), so that a plug-in's identifier cannot drive a terminal.
    static void noteFirstMessage(bool maybeStored, const std::vector<std::string>& ids);

    // For its lifetime the escape looks at a queue: how many messages it has not saved yet.
    class Watched {
    public:
        explicit Watched(const std::atomic<std::size_t>& pending);
        ~Watched();
        Watched(const Watched&) = delete;
        Watched& operator=(const Watched&) = delete;
        Watched(Watched&&) = delete;
        Watched& operator=(Watched&&) = delete;
    };

private:
    // The timer's handler: see expired().
    static void onTimer(int number);

    timer_t timer{};
    std::optional<signalHandlers::Installed> handler; // once the timer exists
};

} // namespace app
