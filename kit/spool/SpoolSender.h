#pragma once

#include "include/app/ISaver.h"
#include "kit/ThreadSafety.h"
#include "kit/spool/IForwarder.h"
#include "kit/spool/Spool.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kit::spool {

// The saver's own thread that carries spooled messages to the destination through its
// forwarder, oldest first, as many at once as the forwarder's window allows, as fast as the
// destination takes them, and removes each one only once the forwarder said it was taken (the
// ones of one outcome together, in one transaction). It reports what it meets through
// status(), read by the saver's Save, and, given the program's news channel, tells each change
// there as it happens: a failure, a new reason, a message set aside, the destination back.
class SpoolSender {
public:
    using Clock = std::chrono::steady_clock;

    struct Status {
        // Counts the times the sender began to fail, failed for a new reason, or set one aside.
        std::uint64_t change = 0;
        bool failing = false;
        std::string reason; // the last failure, as the forwarder said it
    };

    // A destination that refuses the same message this many times gets it set aside. A message
    // refused while later ones were in flight is set aside at once: they are with the
    // destination already, and it cannot go again before them; so is a lasting refusal.
    static constexpr int refusalLimit = 3;

    // Opens its own connection to the spool name at path here, so that a problem shows at
    // start. The thread starts at once and sends what an earlier run left. The forwarder is
    // taken only once the spool is open: a sender that could not start leaves it to the caller.
    // news, where given, outlives the sender.
    SpoolSender(const std::string& name, const std::string& path,
                std::unique_ptr<IForwarder>&& forwarder, ISaverNews* news = nullptr);
    // Stops at once; finish() first to give the sender time to drain.
    ~SpoolSender();
    SpoolSender(const SpoolSender&) = delete;
    SpoolSender& operator=(const SpoolSender&) = delete;
    SpoolSender(SpoolSender&&) = delete;
    SpoolSender& operator=(SpoolSender&&) = delete;

    // A new message waits.
    void wake();
    [[nodiscard]] Status status() const;

    // Lets the sender go on until the spool is empty or limit has passed, then stops it. No
    // message is begun when less than one forwarder's wait is left, so it returns within limit.
    void finish(std::chrono::milliseconds limit);

    // Stops at once and hands back the forwarder, for a sender on a spool made afresh.
    [[nodiscard]] std::unique_ptr<IForwarder> release();

    // "3 messages wait", "1 message waits".
    static std::string waiting(std::int64_t count);

private:
    void run();
    // Sends what the window has room for and settles the outcomes that come back; false when
    // nothing waits.
    bool step(Deadline deadline);
    void fill(Deadline deadline);
    void settle(const std::vector<Outcome>& outcomes);
    void removeTaken();
    Deadline deadline() const;
    void failed(const std::string& reason, bool setAside);
    // Waits for pause or a stop; false once the sender must stop.
    bool rest(std::chrono::milliseconds pause);
    // Tells news, where there is a channel, the line and how many messages wait.
    void tell(const std::string& line);

    // The sender's thread alone uses these.
    Spool spool;
    std::deque<Spooled> inFlight; // sent, oldest first, their outcomes not yet known
    std::size_t inFlightBytes = 0;
    // Messages the destination has taken whose removal failed (a full disk): they are not
    // sent again.
    std::vector<Spool::Removal> takenNotRemoved;
    int refusals = 0; // of the oldest message, in a row
    std::unique_ptr<IForwarder> forwarder;
    const std::chrono::milliseconds waitLimit;
    const std::string name; // the spool's, as the user gave it
    ISaverNews* const news;

    // Whether the sender must stop now: stopping, and less than one wait left.
    [[nodiscard]] bool mustStop() const APP_REQUIRES(mutex);
    // Waits on changed until woken, a stop, or until; the lock is held again on return.
    void waitUntil(Clock::time_point until, bool forWake) APP_REQUIRES(mutex);

    mutable kit::Mutex mutex;
    std::condition_variable changed;
    bool woken APP_GUARDED_BY(mutex) = false;
    bool stopping APP_GUARDED_BY(mutex) = false;
    Clock::time_point finishBy APP_GUARDED_BY(mutex); // meaningful once stopping
    Status current APP_GUARDED_BY(mutex);
    std::thread thread;
};

} // namespace kit::spool
