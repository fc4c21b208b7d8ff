#include "SpoolSender.h"

#include <exception>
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
                         std::unique_ptr<IForwarder>&& forwarder)
    : spool(name, path, forwarder->destination(), Spool::Side::Sender),
      forwarder(std::move(forwarder)), waitLimit(this->forwarder->waitLimit())
{
    thread = std::thread([this] { run(); });
}

SpoolSender::~SpoolSender()
{
    {
        const Locked lock(mutex);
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
        const Locked lock(mutex);
        woken = true;
    }
    changed.notify_all();
}

SpoolSender::Status SpoolSender::status() const
{
    const Locked lock(mutex);
    return current;
}

void SpoolSender::finish(std::chrono::milliseconds limit)
{
    {
        const Locked lock(mutex);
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
    const Locked lock(mutex);
    return stopping ? finishBy : Deadline::max();
}

void SpoolSender::run()
{
    int refusals = 0;
    for (;;) {
        {
            const Locked lock(mutex);
            if (mustStop()) {
                return;
            }
        }
        bool sent = false;
        try {
            sent = sendOldest(refusals, deadline());
        } catch (const std::exception& error) {
            forwarder->abandon(); // what was in flight goes again
            failed(error.what(), false);
            if (!rest(retryPause)) {
                return;
            }
            continue;
        }
        if (sent) {
            continue;
        }
        const Locked lock(mutex);
        if (stopping) {
            return; // nothing left to send
        }
        waitUntil(Clock::now() + idleLook, true);
        woken = false;
    }
}

// True when a message went out; false when the spool is empty. One message in flight at a
// time, whatever window the forwarder offers: the spool's order stays strict.
bool SpoolSender::sendOldest(int& refusals, Deadline deadline)
{
    if (sentNotRemoved) {
        spool.remove(*sentNotRemoved);
        sentNotRemoved.reset();
    }
    const std::optional<Spooled> entry = spool.oldest();
    if (!entry) {
        return false;
    }
    if (forwarder->send(&*entry, 1, deadline) == 0) {
        throw std::runtime_error(forwarder->destination() + " took no message to send");
    }
    std::vector<Outcome> outcomes;
    while (outcomes.empty()) {
        outcomes = forwarder->poll(deadline);
        if (outcomes.empty() && Deadline::clock::now() >= deadline) {
            forwarder->abandon(); // not sent: it goes first on the next try
            return true;
        }
    }
    const Outcome& outcome = outcomes.front();
    if (outcome.seq != entry->seq || outcomes.size() != 1) {
        throw std::runtime_error(forwarder->destination() +
                                 " answered for a message not in flight");
    }
    if (outcome.kind == Outcome::Kind::Refused) {
        // A refusal may be passing (a server short of room); only its repetition sets the
        // message aside.
        if (++refusals < refusalLimit) {
            throw std::runtime_error(outcome.reason);
        }
        refusals = 0;
        spool.refuse(*entry, outcome.reason);
        failed(outcome.reason + " (" + std::to_string(refusalLimit) +
                   " times: the message was set aside in the spool's table \"refused\")",
               true);
        return true;
    }
    refusals = 0;
    sentNotRemoved = entry->seq;
    spool.remove(entry->seq);
    sentNotRemoved.reset();
    const Locked lock(mutex);
    current.failing = false;
    return true;
}

void SpoolSender::failed(const std::string& reason, bool setAside)
{
    const Locked lock(mutex);
    // A new reason during an outage (the server was down, now it shows a wrong certificate)
    // is news to the user as much as the outage was.
    if (setAside || !current.failing || reason != current.reason) {
        ++current.change;
    }
    current.failing = !setAside;
    current.reason = reason;
}

bool SpoolSender::rest(std::chrono::milliseconds pause)
{
    const Locked lock(mutex);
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
