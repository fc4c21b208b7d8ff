#pragma once

#include "src/signals/HandledSignals.h"

#include <pthread.h>

#include <csignal>

namespace app {

// Blocks the signals the program handles on the calling thread for its lifetime, so that a
// thread started meanwhile inherits them blocked: they reach the main thread only.
class SignalsBlocked {
public:
    SignalsBlocked()
    {
        const sigset_t handled = handledSignals();
        pthread_sigmask(SIG_BLOCK, &handled, &previous);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;
    SignalsBlocked(SignalsBlocked&&) = delete;
    SignalsBlocked& operator=(SignalsBlocked&&) = delete;

private:
    sigset_t previous{};
};

} // namespace app
