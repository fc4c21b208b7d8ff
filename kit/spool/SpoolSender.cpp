#include "kit/spool/SpoolSender.h"

#include "kit/CString.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kit::spool {

namespace {

// After a failure the sender waits this long before it tries again.
const std::chrono::milliseconds retryPause{1000};
// While idle it looks at the spool this often even unwoken.
const std::chrono::milliseconds idleLook{1000};

} // namespace

SpoolSender::SpoolSender(const std::string& name, const std::string& path,
                         std::unique_ptr<IForwarder>&& forwarder, ISaverNews* news)
    : spool(name, path, forwarder->destination(), Spool::Side::Sender),
      forwarder(std::move(forwarder)), waitLimit(this->forwarder->waitLimit()), name(name),
      news(news)
{
    thread = std::thread([this] { run(); });
}

SpoolSender::~SpoolSender()
{
    {
        const kit::Locked lock(mutex);
        if (!stopping) {
            stopping = true;
            finishBy = Clock::now();
        }
    }
    changed.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void SpoolSender::wake()
{
    {
        const kit::Locked lock(mutex);
        woken = true;
    }
    changed.notify_all();
}

SpoolSender::Status SpoolSender::status() const
{
    const kit::Locked lock(mutex);
    return current;
}

void SpoolSender::finish(std::chrono::milliseconds limit)
{
    {
        const kit::Locked lock(mutex);
        stopping = true;
        finishBy = Clock::now() + limit;
    }
    changed.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

std::unique_ptr<IForwarder> SpoolSender::release()
{
    finish(std::chrono::milliseconds(0));
    return std::move(forwarder);
}

Deadline SpoolSender::deadline() const
{
    const kit::Locked lock(mutex);
    return stopping ? finishBy : Deadline::max();
}

void SpoolSender::run()
{
    for (;;) {
        {
            const kit::Locked lock(mutex);
            if (mustStop()) {
                return;
            }
        }
        bool busy = false;
        try {
            busy = step(deadline());
        } catch (const std::exception& error) {
            forwarder->abandon(); // what was in flight goes again
            inFlight.clear();
            inFlightBytes = 0;
            failed(error.what(), false);
            if (!rest(retryPause)) {
                return;
            }
            continue;
        }
        if (busy) {
            continue;
        }
        const kit::Locked lock(mutex);
        if (stopping) {
            return; // nothing left to send
        }
        waitUntil(Clock::now() + idleLook, true);
        woken = false;
    }
}

bool SpoolSender::step(Deadline deadline)
{
    removeTaken();
    fill(deadline);
    if (inFlight.empty()) {
        return false;
    }
    const std::vector<Outcome> outcomes = forwarder->poll(deadline);
    if (outcomes.empty()) {
        if (Deadline::clock::now() >= deadline) {
            forwarder->abandon(); // not taken: it goes first on the next try
            inFlight.clear();
            inFlightBytes = 0;
        }
        return true;
    }
    settle(outcomes);
    return true;
}

void SpoolSender::fill(Deadline deadline)
{
    // A message refused goes again alone, so that its next outcome is its own.
    const Window window = refusals > 0 ? Window{} : forwarder->window();
    std::vector<Spooled> ready; // read, not yet sent
    std::size_t offset = 0;
    while (inFlight.size() < window.messages && inFlightBytes < window.bytes) {
        if (offset == ready.size()) {
            const Window room{window.messages - inFlight.size(), window.bytes - inFlightBytes};
            ready = spool.after(inFlight.empty() ? 0 : inFlight.back().seq, room);
            offset = 0;
            if (std::optional<std::string> setAside = spool.takeSetAside()) {
                failed(*setAside, true);
            }
            // Only a message alone may be larger than the window's bytes.
            if (ready.empty() || (!inFlight.empty() && ready.front().text.size() > room.bytes)) {
                return;
            }
        }
        const std::size_t sent = forwarder->send(&ready[offset], ready.size() - offset, deadline);
        if (sent == 0) {
            if (inFlight.empty()) {
                throw std::runtime_error(forwarder->destination() + " took no message to send");
            }
            return; // its window is full for now
        }
        for (const std::size_t end = offset + sent; offset < end; ++offset) {
            inFlightBytes += ready[offset].text.size();
            inFlight.push_back(std::move(ready[offset]));
        }
    }
}

void SpoolSender::settle(const std::vector<Outcome>& outcomes)
{
    std::vector<Spool::Removal> taken;
    for (const Outcome& outcome : outcomes) {
        if (inFlight.empty() || outcome.seq != inFlight.front().seq) {
            throw std::runtime_error(forwarder->destination() +
                                     " answered for a message not in flight");
        }
        const Spooled entry = std::move(inFlight.front());
        inFlight.pop_front();
        inFlightBytes -= entry.text.size();
        if (outcome.kind == Outcome::Kind::Taken) {
            taken.push_back(Spool::Removal{entry.seq, entry.text.size()});
            refusals = 0;
            continue;
        }
        takenNotRemoved.insert(takenNotRemoved.end(), taken.begin(), taken.end());
        taken.clear();
        removeTaken();
        // A refusal may be passing (a server short of room); only its repetition sets the
        // message aside, unless later messages went out after it.
        if (!outcome.lasting && inFlight.empty() && ++refusals < refusalLimit) {
            throw std::runtime_error(outcome.reason);
        }
        const bool repeated = refusals >= refusalLimit;
        refusals = 0;
        spool.refuse(entry, outcome.reason);
        failed(outcome.reason + " (" +
                   (outcome.lasting ? std::string("as every try would be")
                    : repeated      ? std::to_string(refusalLimit) + " times"
                                    : std::string("the messages after it were sent already")) +
                   ": the message was set aside in the spool's table \"refused\")",
               true);
    }
    if (taken.empty()) {
        return;
    }
    takenNotRemoved.insert(takenNotRemoved.end(), taken.begin(), taken.end());
    removeTaken();
    bool back = false;
    {
        const kit::Locked lock(mutex);
        back = current.failing;
        current.failing = false;
    }
    if (back) {
        tell(forwarder->destination() + " takes messages again");
    }
}

void SpoolSender::removeTaken()
{
    if (takenNotRemoved.empty()) {
        return;
    }
    spool.remove(takenNotRemoved);
    takenNotRemoved.clear();
}

void SpoolSender::failed(const std::string& reason, bool setAside)
{
    bool change = false;
    {
        const kit::Locked lock(mutex);
        // A new reason during an outage (the server was down, now it shows a wrong
        // certificate) is news to the user as much as the outage was.
        change = setAside || !current.failing || reason != current.reason;
        if (change) {
            ++current.change;
        }
        current.failing = !setAside;
        current.reason = reason;
    }
    if (change) {
        tell(reason);
    }
}

std::string SpoolSender::waiting(std::int64_t count)
{
    return count == 1 ? "1 message waits" : std::to_string(count) + " messages wait";
}

void SpoolSender::tell(const std::string& line)
{
    if (news == nullptr) {
        return;
    }
    std::string count;
    try {
        count = waiting(spool.count()) + " in " + kit::quoted(name);
    } catch (const std::exception& error) {
        count = "the spool " + kit::quoted(name) + " cannot be counted (" + error.what() + ")";
    }
    // As the line a Save throws without the channel: the state first, then what changed.
    news->Tell("spooled: " + count + "; " + line);
}

bool SpoolSender::rest(std::chrono::milliseconds pause)
{
    const kit::Locked lock(mutex);
    waitUntil(Clock::now() + pause, false);
    return !mustStop();
}

bool SpoolSender::mustStop() const
{
    return stopping && Clock::now() + waitLimit >= finishBy;
}

void SpoolSender::waitUntil(Clock::time_point until, bool forWake)
{
    // The analysis sees the lock held throughout; the condition variable takes the std::mutex
    // under it for the wait and gives it back before returning.
    std::unique_lock<std::mutex> native(mutex.native(), std::adopt_lock);
    while (!(forWake ? woken || stopping : mustStop())) {
        if (changed.wait_until(native, until) == std::cv_status::timeout) {
            break;
        }
    }
    native.release();
}

} // namespace kit::spool
