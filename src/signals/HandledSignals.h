#pragma once

#include <csignal>
#include <vector>

namespace app {

// The real-time signal the stop's escape timer sends: the program's own, so that a plug-in's
// alarm() or its own SIGALRM handler can neither set the escape off nor disarm it.
inline int escapeTimerSignal()
{
    return SIGRTMIN + 2;
}

// What a handled signal is for, and so who installs its handler.
enum class SignalUse {
    stop,   // StopSignals: a stop request
    escape, // SaverWatchdog: its timer
    redraw, // RedrawSignals: the line editor's suspend, continue and resize
};

// One signal the program handles, and the flags its handler is installed with.
struct HandledSignal {
    int number;
    SignalUse use;
    int flags;
};

// The asynchronous signals the program handles on its main thread, listed once. The worker
// blocks exactly these, so that each reaches the main thread; crash signals (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) stay with the thread that caused them, and a sanitizer's or a
// plug-in's own handler still runs for them.
inline std::vector<HandledSignal> handledSignalTable()
{
    return {
        {SIGINT, SignalUse::stop, 0},
        {SIGTERM, SignalUse::stop, 0},
        {SIGHUP, SignalUse::stop, 0},
        {escapeTimerSignal(), SignalUse::escape, 0},
        {SIGTSTP, SignalUse::redraw, SA_RESTART},
        {SIGCONT, SignalUse::redraw, SA_RESTART},
        {SIGWINCH, SignalUse::redraw, SA_RESTART},
    };
}

// Every handled signal, as a set for pthread_sigmask.
inline sigset_t handledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const HandledSignal& handled : handledSignalTable()) {
        sigaddset(&set, handled.number);
    }
    return set;
}

} // namespace app
