#pragma once

#include <csignal>
#include <initializer_list>

// The real-time signal the stop's escape timer sends: the program's own, so that a plug-in's
// alarm() or its own SIGALRM handler can neither set the escape off nor disarm it.
inline int escapeTimerSignal()
{
    return SIGRTMIN + 2;
}

// The asynchronous signals the program handles on its main thread: the stop signals, the
// escape's timer, and the line editor's suspend, continue and resize. The worker blocks
// exactly these, so that each reaches the main thread; crash signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) stay with the thread that caused them, and a sanitizer's or a plug-in's
// own handler still runs for them.
inline sigset_t handledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGWINCH}) {
        sigaddset(&set, number);
    }
    sigaddset(&set, escapeTimerSignal());
    return set;
}
