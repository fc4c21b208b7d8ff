#include "RedrawSignals.h"

#include "TerminalModes.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace {

const std::size_t drainChunk = 64;
const std::array<int, 3> handled = {SIGTSTP, SIGCONT, SIGWINCH};

// What the signal handlers reach.
std::atomic<int> eventsFd{-1};
std::atomic<bool> continued{false};
std::atomic<bool> resized{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void notify(std::atomic<bool>& flag)
{
    const int savedErrno = errno;
    flag.store(true);
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(eventsFd.load(), &byte, 1);
    errno = savedErrno;
}

void onContinue(int /*signal*/)
{
    notify(continued);
}

void onResize(int /*signal*/)
{
    notify(resized);
}

// Ctrl-Z: give the terminal back as it was, stop as the default action does, and carry on
// here once continued; SIGCONT then asks for the editor's settings and a redraw.
void onSuspend(int /*signal*/)
{
    const int savedErrno = errno;
    TerminalModes::restore();
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    struct sigaction mine = {};
    sigaction(SIGTSTP, &byDefault, &mine);
    sigset_t suspend;
    sigemptyset(&suspend);
    sigaddset(&suspend, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &suspend, nullptr);
    raise(SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &suspend, nullptr);
    sigaction(SIGTSTP, &mine, nullptr);
    errno = savedErrno;
}

} // namespace

RedrawSignals::RedrawSignals()
{
    if (pipe2(events.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("cannot set up line editing: no pipe for its signals");
    }
    eventsFd.store(events[1]);
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < signalCount; ++i) {
        action.sa_handler = handled[i] == SIGTSTP   ? onSuspend
                            : handled[i] == SIGCONT ? onContinue
                                                    : onResize;
        sigaction(handled[i], &action, &previous[i]);
    }
}

RedrawSignals::~RedrawSignals()
{
    for (std::size_t i = 0; i < signalCount; ++i) {
        sigaction(handled[i], &previous[i], nullptr);
    }
    eventsFd.store(-1);
    close(events[0]);
    close(events[1]);
}

RedrawSignals::Events RedrawSignals::take()
{
    std::array<char, drainChunk> drained{};
    while (read(events[0], drained.data(), drained.size()) > 0) {
    }
    Events taken;
    taken.continued = continued.exchange(false);
    taken.resized = resized.exchange(false);
    return taken;
}
