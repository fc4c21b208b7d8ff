#include "SaveThread.h"

#include <pthread.h>

#include <csignal>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// Blocks every signal on the calling thread for its lifetime, so that a thread started
// meanwhile inherits the full mask: stop requests by signal reach the main thread only.
class SignalsBlocked {
public:
    SignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;
    SignalsBlocked(SignalsBlocked&&) = delete;
    SignalsBlocked& operator=(SignalsBlocked&&) = delete;

private:
    sigset_t previous{};
};

std::size_t costOf(const std::string& text)
{
    return text.size() + SaveThread::messageOverhead;
}

bool isValid(ISaver::ImportanceMessage importance)
{
    return importance == ISaver::Low || importance == ISaver::Middle || importance == ISaver::High;
}

const std::chrono::milliseconds lockRetry{5};

// Raises a flag for its lifetime.
class Raised {
public:
    explicit Raised(std::atomic<bool>& flag) : flag(flag) { flag = true; }
    ~Raised() { flag = false; }
    Raised(const Raised&) = delete;
    Raised& operator=(const Raised&) = delete;
    Raised(Raised&&) = delete;
    Raised& operator=(Raised&&) = delete;

private:
    std::atomic<bool>& flag;
};

} // namespace

void SaveThread::PatientMutex::lock()
{
    while (!mutex.try_lock()) {
        std::this_thread::sleep_for(lockRetry);
    }
}

SaveThread::SaveThread(SaverLib& lib, bool errorsToTerminal, std::size_t byteBudget,
                       std::function<bool()> stopRequested)
    : lib(lib), byteBudget(byteBudget), stopRequested(std::move(stopRequested)),
      errors(errorsToTerminal)
{
    running = true;
    const SignalsBlocked blocked;
    thread = std::make_unique<std::thread>([this] { SaveThreadMethod(); });
}

SaveThread::~SaveThread()
{
    stop();
}

void SaveThread::save(const std::string& message, ISaver::ImportanceMessage importance)
{
    // Checked here, so that nothing on the worker thread can fail on it.
    if (!isValid(importance)) {
        throw std::runtime_error("[SaveThread::save] invalid importance value " +
                                 std::to_string(static_cast<int>(importance)));
    }
    const std::size_t cost = costOf(message);
    // Counted from here: a message that waits for the queue is as unsaved as a queued one.
    ++pending;
    std::unique_lock lock(mutex);
    // Back-pressure: the dialogue, and so whoever writes to it, waits for the worker.
    while (!queue.empty() && queuedBytes + cost > byteBudget &&
           !(stopRequested && stopRequested())) {
        room.wait_for(lock, roomPoll);
    }
    queue.push_back(Msg{message, importance});
    queuedBytes += cost;
}

bool SaveThread::stop(std::function<bool()> giveUpNow)
{
    if (!thread) {
        return unsaved == 0; // stopped already
    }
    {
        const std::scoped_lock lock(mutex);
        giveUp = std::move(giveUpNow);
        errors.pending(queue.size());
    }
    running = false;
    thread->join();
    thread.reset();
    return unsaved == 0;
}

void SaveThread::SaveThreadMethod()
{
    int drainFailures = 0; // failed attempts of the current head since the stop began
    // Once running is false the dialogue has ended, so only this thread touches the queue.
    while (running || !queue.empty()) {
        std::this_thread::sleep_for(pollInterval);
        const std::scoped_lock lock(mutex);
        if (queue.empty()) {
            continue;
        }
        const bool draining = !running;
        if (draining && giveUp && giveUp()) {
            abandonPending();
            break;
        }
        const Msg head = queue.front(); // the element stays queued until the saver took it
        if (deliver(head)) {
            removeHead();
            drainFailures = 0;
            if (draining) {
                errors.pending(queue.size());
            }
            continue;
        }
        if (draining && ++drainFailures >= stopAttempts) {
            abandonPending();
            break;
        }
        std::this_thread::sleep_for(failurePause);
    }
    errors.pending(0);
}

bool SaveThread::deliver(const Msg& message)
{
    try {
        const Raised saving(inSave);
        lib->Save(message.text, message.importance);
        return true;
    } catch (const std::exception& e) {
        errors.line(e.what());
    } catch (...) {
        // A plug-in may throw anything; the worker must outlive it.
        errors.line("unknown error");
    }
    return false;
}

void SaveThread::removeHead()
{
    queuedBytes -= costOf(queue.front().text);
    queue.pop_front();
    --pending;
    room.notify_all();
}

void SaveThread::abandonPending()
{
    errors.pending(0);
    for (const Msg& message : queue) {
        errors.line("Not saved (" + ISaver::ImportanceMessageToString(message.importance) +
                    "): " + message.text);
        --pending; // listed: what an escape now reports is what it cuts short
    }
    unsaved = queue.size();
    queue.clear();
    queuedBytes = 0;
}
