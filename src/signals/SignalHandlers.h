#pragma once

#include "src/signals/HandledSignals.h"

#include <termios.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <utility>
#include <vector>

// The process's signal handlers: the one record of what they may touch, and the installing of
// them by the table in HandledSignals.h. Each handler lives with the class that installs it
// (StopSignals, RedrawSignals, SaverWatchdog); terminalModes and SaverLib set the record up
// too. A handler touches nothing but this record and async-signal-safe system calls (write,
// timer_settime, tcsetattr, sigaction, pthread_sigmask, raise, _exit), and keeps errno.
namespace app::signalHandlers {

// Async-signal-safe: every field is a lock-free atomic, except savedModes, which is written
// only while savedModesFd is -1, when no handler reads it. Constant-initialised, so that a
// handler never meets it half made.
struct State {
    // The stop signals: the first one's number since StopSignals was made, how many came,
    // and the write end of the pipe they wake (-1 while none).
    std::atomic<int> firstStop{0};
    std::atomic<int> stopsSeen{0};
    std::atomic<int> stopWakeFd{-1};

    // The watchdog for a stuck plug-in: its timer, whether its line clears the cursor's row
    // first, the watched queue's count of messages not saved (null while no queue is
    // watched), and how many calls into the plug-in run now, on any thread.
    std::atomic<timer_t> escapeTimer{nullptr};
    std::atomic<bool> clearRowFirst{false};
    std::atomic<const std::atomic<std::size_t>*> pendingMessages{nullptr};
    std::atomic<int> pluginCalls{0};
    // What the escape says of the queue's first message: whether an attempt of it threw
    // ISaver::MaybeSaved, and the identifiers those named (escaped, ", "-joined, cut at the
    // capacity). Written by the worker alone, between two steps of firstNoteVersion (odd while
    // it writes), so that a handler that reads meanwhile can tell and leave them out.
    static constexpr std::size_t firstIdsCapacity = 256;
    std::atomic<unsigned> firstNoteVersion{0};
    std::atomic<bool> firstMaybeStored{false};
    std::atomic<std::size_t> firstIdsSize{0};
    std::array<std::atomic<char>, firstIdsCapacity> firstIds{};

    // The line editor's redraw: the write end of its pipe (-1 while none), and what came.
    std::atomic<int> redrawWakeFd{-1};
    std::atomic<bool> continued{false};
    std::atomic<bool> resized{false};

    // The terminal's settings before the line editor changed them, and the terminal they
    // belong to (-1 while none is recorded).
    termios savedModes{};
    std::atomic<int> savedModesFd{-1};
};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<timer_t>::is_always_lock_free);
static_assert(std::atomic<const std::atomic<std::size_t>*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<char>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);

// The process's one record.
extern State state;

// The handler of every signal of one use in the table, for its lifetime; the earlier handlers
// are put back when it ends.
class Installed {
public:
    using Handler = void (*)(int);

    // Throws std::runtime_error when a handler cannot be installed, with those installed
    // before it put back.
    Installed(SignalUse use, Handler handler);
    ~Installed();

    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
    Installed(Installed&&) = delete;
    Installed& operator=(Installed&&) = delete;

private:
    void restore();

    std::vector<std::pair<int, struct sigaction>> previous;
};

} // namespace app::signalHandlers
