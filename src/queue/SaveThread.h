#pragma once

#include "kit/ThreadSafety.h"
#include "src/loader/SaverLib.h"
#include "src/queue/ISaveReporter.h"
#include "src/queue/ISaveThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace app {

// The save queue: messages wait here in order until the worker thread has handed each one to
// the saver. The worker attempts a delivery on each tick of a fixed 100 ms schedule, so that
// the time a Save takes does not slow the drain; a tick that a delivery overran is skipped,
// never made up for with a burst. A failed delivery is reported, paused for and retried in
// place. What may be pending is bounded by a byte budget: once it is spent, save waits for
// room.
class SaveThread : public ISaveThread {
public:
    // The schedule's period. A late wake-up brings the next attempt no closer than half of it.
    static constexpr std::chrono::milliseconds pollInterval{100};
    static constexpr std::chrono::milliseconds failurePause{500};
    // Attempts the head message gets once the stop has begun, before the drain gives up.
    static constexpr int stopAttempts = 5;
    // What pending messages may take, far above anything typed: enough to ride out a burst
    // of piped input, small enough that an endless producer is held up long before memory
    // runs out.
    static constexpr std::size_t defaultByteBudget = std::size_t{256} << 20;
    // What each pending message costs beyond its text (list node, string, importance), so
    // that empty messages fill the budget too.
    static constexpr std::size_t messageOverhead = 64;
    // How often a save that waits for room looks whether a stop was requested.
    static constexpr std::chrono::milliseconds roomPoll{50};

    struct Settings {
        // What pending messages may cost together before save waits for room.
        std::size_t byteBudget = defaultByteBudget;
        // When given and true, ends a save's wait for room.
        std::function<bool()> stopRequested;
    };

    // Starts the worker, which reports to reporter (it must outlive the queue): the queue knows
    // nothing of how its reports look. Throws std::system_error when the thread cannot be
    // started.
    SaveThread(SaverLib& lib, ISaveReporter& reporter);
    SaveThread(SaverLib& lib, ISaveReporter& reporter, Settings settings);
    // Stops as stop() does, if that has not happened yet.
    ~SaveThread() override;

    SaveThread(const SaveThread&) = delete;
    SaveThread& operator=(const SaveThread&) = delete;
    SaveThread(SaveThread&&) = delete;
    SaveThread& operator=(SaveThread&&) = delete;

    // Throws std::runtime_error for an importance other than Low, Middle and High. While the
    // budget is spent and the queue not empty, waits for the worker to make room, unless
    // stopRequested says to stop: then the message is queued all the same. A message larger
    // than the whole budget enters an empty queue.
    void save(const std::string& message, ISaver::ImportanceMessage importance) override;

    // Delivers everything still queued, then ends the worker; blocks until then. The drain
    // gives up when the head fails stopAttempts times in a row, or as soon as giveUpNow
    // (called on the worker thread) says so; each message it gives up on is reported. Returns true
    // when every message was delivered; later calls only repeat that answer.
    bool stop(std::function<bool()> giveUpNow = {});

    // How many messages have been handed to save and not yet taken by the saver: those
    // queued, the one in delivery, and one that save still holds while it waits for the
    // queue. Lock-free, so that a signal handler may read it.
    [[nodiscard]] const std::atomic<std::size_t>& pendingCount() const { return pending; }

    // The worker loop; runs on the worker thread only.
    void SaveThreadMethod();

private:
    struct Msg {
        std::string text;
        ISaver::ImportanceMessage importance;
        // An attempt threw ISaver::MaybeSaved: the message may be stored, under one of ids
        // (distinct, at most maxIds; a saver keeps one for a message offered again).
        bool maybeStored = false;
        std::vector<std::string> ids;
    };
    static constexpr std::size_t maxIds = 4;

    // The queue's mutex: a flag under a plain mutex, and a condition variable to wait on. A
    // waiting lock() sleeps until the holder lets go and wakes at once then, and a stop
    // signal's handler still runs on the waiting thread while the holder never lets go (a
    // saver that never returns). ThreadSanitizer runs a handler at once only inside a
    // blocking call it knows, a wait on a condition variable among them; inside a mutex's
    // lock, timed or not, it defers the handler and keeps one of each signal, so that a
    // second and a third stop in a row would count as one.
    class APP_CAPABILITY("mutex") PatientMutex {
    public:
        void lock() APP_ACQUIRE();
        void unlock() APP_RELEASE();

    private:
        kit::Mutex guard;
        std::condition_variable released;
        bool held APP_GUARDED_BY(guard) = false;
    };

    // One tick's attempt, under the lock; began is set once the lock is held. False once the
    // drain has given up.
    bool attemptDelivery(int& drainFailures, std::chrono::steady_clock::time_point& began);
    bool deliver(Msg& message) APP_REQUIRES(mutex);
    void removeHead() APP_REQUIRES(mutex);
    void abandonPending() APP_REQUIRES(mutex);
    // Whether the worker is done: stopped and nothing queued.
    [[nodiscard]] bool drained() const;
    // The one read of the queue without the lock, deliberately (see its definition).
    [[nodiscard]] bool queueEmptyUnlocked() const APP_NO_THREAD_SAFETY_ANALYSIS;

    SaverLib& lib;
    ISaveReporter& reporter; // called under the mutex only
    Settings settings;
    PatientMutex mutex;
    std::list<Msg> queue APP_GUARDED_BY(mutex);
    std::size_t queuedBytes APP_GUARDED_BY(mutex) = 0;
    std::condition_variable_any room; // notified when the worker removes a message
    std::unique_ptr<std::thread> thread;
    std::atomic<bool> running{false};
    std::atomic<std::size_t> pending{0};
    // Set by stop() before running is cleared.
    std::function<bool()> giveUp APP_GUARDED_BY(mutex);
    // Written by the worker only, read after it has been joined.
    std::size_t unsaved = 0;
};

} // namespace app
