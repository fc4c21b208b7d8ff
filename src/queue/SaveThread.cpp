#include "src/queue/SaveThread.h"

#include "src/signals/SaverWatchdog.h"
#include "src/signals/SignalsBlocked.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace app {

namespace {

std::size_t costOf(const std::string& text)
{
    return text.size() + SaveThread::messageOverhead;
}

bool isValid(ISaver::ImportanceMessage importance)
{
    return importance == ISaver::Low || importance == ISaver::Middle || importance == ISaver::High;
}

using Clock = std::chrono::steady_clock;

// The least time the worker leaves the queue unlocked between two attempts, so that a waiting
// save gets in: the mutex is not fair, and an unlock followed at once by a lock would starve it.
const std::chrono::milliseconds restUnlocked{1};

// The tick after the one just taken: the first of the schedule that is still ahead, leaves the
// queue unlocked a while, and lies half a poll or more after the attempt began, so that a late
// wake-up cannot bring two deliveries close together. Ticks overrun are skipped.
Clock::time_point nextTick(Clock::time_point tick, Clock::time_point attempt)
{
    const Clock::time_point earliest =
        std::max(Clock::now() + restUnlocked, attempt + SaveThread::pollInterval / 2);
    tick += SaveThread::pollInterval;
    if (tick <= earliest) {
        tick += ((earliest - tick) / SaveThread::pollInterval + 1) * SaveThread::pollInterval;
    }
    return tick;
}

} // namespace

void SaveThread::PatientMutex::lock()
{
    const kit::Locked lock(guard);
    // The wait takes the std::mutex itself; lock holds it before and after, as the analysis
    // sees, and alone lets go of it.
    std::unique_lock native(guard.native(), std::adopt_lock);
    while (held) {
        released.wait(native);
    }
    native.release();
    held = true;
}

void SaveThread::PatientMutex::unlock()
{
    {
        const kit::Locked lock(guard);
        held = false;
    }
    released.notify_one();
}

SaveThread::SaveThread(SaverLib& lib, ISaveReporter& reporter)
    : SaveThread(lib, reporter, Settings{})
{
}

SaveThread::SaveThread(SaverLib& lib, ISaveReporter& reporter, Settings settings)
    : lib(lib), reporter(reporter), settings(std::move(settings))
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
    // One that never got in (no memory for its copy) is not pending at all.
    ++pending;
    try {
        const kit::Locked lock(mutex);
        // Back-pressure: the dialogue, and so whoever writes to it, waits for the worker.
        while (!queue.empty() && queuedBytes + cost > settings.byteBudget &&
               !(settings.stopRequested && settings.stopRequested())) {
            room.wait_for(mutex, roomPoll); // unlocks while it waits, locks again after
        }
        queue.push_back(Msg{message, importance, false, {}});
        queuedBytes += cost;
    } catch (...) {
        --pending;
        throw;
    }
}

bool SaveThread::stop(std::function<bool()> giveUpNow)
{
    if (!thread) {
        return unsaved == 0; // stopped already
    }
    {
        const kit::Locked lock(mutex);
        giveUp = std::move(giveUpNow);
        reporter.pending(queue.size());
    }
    running = false;
    thread->join();
    thread.reset();
    return unsaved == 0;
}

void SaveThread::SaveThreadMethod()
{
    int drainFailures = 0; // failed attempts of the current head since the stop began
    Clock::time_point tick = Clock::now() + pollInterval;
    while (!drained()) {
        // Always unlocked, also after a failure's pause: a waiting save gets in here.
        std::this_thread::sleep_until(tick);
        Clock::time_point began = Clock::now();
        if (!attemptDelivery(drainFailures, began)) {
            break;
        }
        tick = nextTick(tick, began);
    }
    const kit::Locked lock(mutex);
    reporter.pending(0);
}

bool SaveThread::drained() const
{
    return !running && queueEmptyUnlocked();
}

// Asked only once running is false: the dialogue has ended and stop() has let go of the
// queue, so only this thread touches it and the emptiness test needs no lock.
bool SaveThread::queueEmptyUnlocked() const
{
    return queue.empty();
}

bool SaveThread::attemptDelivery(int& drainFailures, std::chrono::steady_clock::time_point& began)
{
    const kit::Locked lock(mutex);
    began = Clock::now();
    if (queue.empty()) {
        return true;
    }
    const bool draining = !running;
    if (draining && giveUp && giveUp()) {
        abandonPending();
        return false;
    }
    if (deliver(queue.front())) { // it stays queued until the saver took it
        removeHead();
        drainFailures = 0;
        if (draining) {
            reporter.pending(queue.size());
        }
        return true;
    }
    if (draining && ++drainFailures >= stopAttempts) {
        abandonPending();
        return false;
    }
    std::this_thread::sleep_for(failurePause);
    return true;
}

bool SaveThread::deliver(Msg& message)
{
    try {
        lib.Save(message.text, message.importance);
        return true;
    } catch (const ISaver::MaybeSaved& e) {
        // Read here, while the plug-in's library, which may hold the exception's code, is
        // loaded. A later attempt's plain failure does not undo what this one may have stored.
        message.maybeStored = true;
        const std::string& named = e.messageId();
        if (!named.empty() && message.ids.size() < maxIds &&
            std::find(message.ids.begin(), message.ids.end(), named) == message.ids.end()) {
            message.ids.push_back(named);
        }
        SaverWatchdog::noteFirstMessage(true, message.ids);
        reporter.deliveryFailed(e.what());
    } catch (const std::exception& e) {
        reporter.deliveryFailed(e.what());
    } catch (...) {
        // A plug-in may throw anything; the worker must outlive it.
        reporter.deliveryFailed("unknown error");
    }
    return false;
}

void SaveThread::removeHead()
{
    if (queue.front().maybeStored) {
        SaverWatchdog::noteFirstMessage(false, {}); // the next one has had no attempt yet
    }
    queuedBytes -= costOf(queue.front().text);
    queue.pop_front();
    --pending;
    room.notify_all();
}

void SaveThread::abandonPending()
{
    reporter.pending(0);
    SaverWatchdog::noteFirstMessage(false, {}); // each line below says it for its message
    for (const Msg& message : queue) {
        reporter.notSaved(message.text, message.importance, message.maybeStored, message.ids);
        --pending; // listed: what an escape now reports is what it cuts short
    }
    unsaved = queue.size();
    queue.clear();
    queuedBytes = 0;
}

} // namespace app
