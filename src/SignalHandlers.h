#pragma once

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <ctime>

// The process's signal handlers, and the one record of what they may touch. StopSignals,
// RedrawSignals, SaverWatchdog, terminalModes and SaverLib set the record up and read it;
// the handlers touch nothing else but async-signal-safe system calls (write, timer_settime,
// tcsetattr, sigaction, pthread_sigmask, raise, _exit).
namespace signalHandlers {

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
    // first, the watched queue's count of messages not saved and its in-Save flag (null
    // while no queue is watched), and the calls into the plug-in on the main thread.
    std::atomic<timer_t> escapeTimer{nullptr};
    std::atomic<bool> clearRowFirst{false};
    std::atomic<const std::atomic<std::size_t>*> pendingMessages{nullptr};
    std::atomic<const std::atomic<bool>*> saverBusy{nullptr};
    std::atomic<int> pluginCalls{0};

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
static_assert(std::atomic<const std::atomic<bool>*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

// The process's one record.
extern State state;

// SIGINT, SIGTERM, SIGHUP: record the stop, wake the stop pipe; the second arms the
// watchdog, a third ends the process at once.
void onStop(int number);
// The watchdog's timer.
void onEscapeTimer(int number);
// SIGTSTP: put the terminal back as it was, stop as the default action does, carry on here
// once continued.
void onSuspend(int number);
// SIGCONT and SIGWINCH: record the event, wake the redraw pipe.
void onContinue(int number);
void onResize(int number);

} // namespace signalHandlers
