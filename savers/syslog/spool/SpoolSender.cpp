/*
 * Runs one thread that takes the oldest message from the spool, formats it into parts, sends them
 * and removes the entry, then goes on until the spool is empty and it waits. A failed send leaves
 * the entry in place and is tried again after a pause, so later messages wait behind it. The mutex
 * guards the stop flag, the deadline, the wake flag and the status; the transport is used by the
 * thread alone until finish() has joined it.
 */
#include "SpoolSender.h"

#include "MessageParts.h"

#include <exception>
#include <utility>
#include <vector>

namespace {

// After a failure the sender waits this long before it tries again.
const std::chrono::milliseconds retryPause{1000};
// While idle it looks at the spool this often even unwoken.
const std::chrono::milliseconds idleLook{1000};

} // namespace

SpoolSender::SpoolSender(const std::string& name, const std::string& path,
                         const std::string& destination,
                         std::unique_ptr<syslogsaver::framing::Transport> transport,
                         syslogsaver::message::MessageFormat format)
    : spool(name, path, destination, Spool::Side::Sender), transport(std::move(transport)),
      format(std::move(format))
{
    // Started in the body, once the members initialised above are ready, because run() uses the
    // spool, the transport and the format at once.
    thread = std::thread([this] { run(); });
}

SpoolSender::~SpoolSender()
{
    {
        const std::scoped_lock lock(mutex);
        // After an earlier finish() its deadline stands; without one the deadline is now, so what
        // waits stays in the spool.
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
        const std::scoped_lock lock(mutex);
        woken = true;
    }
    changed.notify_all();
}

SpoolSender::Status SpoolSender::status() const
{
    const std::scoped_lock lock(mutex);
    return current;
}

void SpoolSender::finish(std::chrono::milliseconds limit)
{
    {
        const std::scoped_lock lock(mutex);
        stopping = true;
        finishBy = Clock::now() + limit;
    }
    changed.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

std::unique_ptr<syslogsaver::framing::Transport> SpoolSender::release()
{
    // Joins the thread first, so no send can be under way when the transport leaves; the sender
    // cannot send after this.
    finish(std::chrono::milliseconds(0));
    return std::move(transport);
}

void SpoolSender::run()
{
    int refusals = 0;
    for (;;) {
        {
            const std::scoped_lock lock(mutex);
            // No new send starts within waitLimit of the deadline. With finish(0) the loop
            // therefore ends at this check, even if messages still wait.
            if (stopping && Clock::now() + syslogsaver::framing::waitLimit >= finishBy) {
                return;
            }
        }
        bool sent = false;
        try {
            sent = sendOldest(refusals);
        } catch (const std::exception& error) {
            failed(error.what(), false);
            if (!rest(retryPause)) {
                return;
            }
            continue;
        }
        if (sent) {
            continue;
        }
        std::unique_lock lock(mutex);
        if (stopping) {
            return; // nothing left to send
        }
        // The flag keeps a wake that comes between the empty look and this wait: the predicate is
        // then already true and the spool is read again at once.
        changed.wait_for(lock, idleLook, [this] { return woken || stopping; });
        woken = false;
    }
}

// True when a message went out; false when the spool is empty.
bool SpoolSender::sendOldest(int& refusals)
{
    // The server has taken this message but its removal threw. Removing it before the next read
    // keeps it from being sent twice; if this throws too, the id stays for another try.
    if (sentNotRemoved) {
        spool.remove(*sentNotRemoved);
        sentNotRemoved.reset();
    }
    const std::optional<Spool::Entry> entry = spool.oldest();
    if (!entry) {
        return false;
    }
    const std::vector<std::string> parts =
        syslogsaver::message::partsOf(format, entry->text, entry->importance,
                                      syslogsaver::message::MessageFormat::Moment::at(entry->time));
    try {
        // If part 2 of 3 fails, the entry stays whole in the spool and the next try begins again
        // with part 1.
        for (const std::string& part : parts) {
            transport->send(part);
        }
    } catch (const syslogsaver::framing::RefusedMessage& error) {
        // Refusals below the limit count as ordinary failures and are retried after the pause.
        // Other errors leave the count as it is; a message sent or set aside starts it again at
        // zero.
        if (++refusals < refusalLimit) {
            throw;
        }
        refusals = 0;
        spool.refuse(*entry, error.what());
        failed(std::string(error.what()) + " (" + std::to_string(refusalLimit) +
                   " times: the message was set aside in the spool's table \"refused\")",
               true);
        return true;
    }
    refusals = 0;
    sentNotRemoved = entry->id;
    spool.remove(entry->id);
    sentNotRemoved.reset();
    const std::scoped_lock lock(mutex);
    current.failing = false;
    return true;
}

void SpoolSender::failed(const std::string& reason, bool setAside)
{
    const std::scoped_lock lock(mutex);
    // A new reason during an outage (the server was down, now it shows a wrong certificate)
    // is news to the user as much as the outage was.
    if (setAside || !current.failing || reason != current.reason) {
        ++current.change;
    }
    // Setting a message aside ends the trouble, as the next one can go out, but the reason stays
    // for the saver to tell.
    current.failing = !setAside;
    current.reason = reason;
}

bool SpoolSender::rest(std::chrono::milliseconds pause)
{
    std::unique_lock lock(mutex);
    // Ignores woken, so a new message does not cut the pause short.
    const auto mustStop = [this] {
        return stopping && Clock::now() + syslogsaver::framing::waitLimit >= finishBy;
    };
    changed.wait_for(lock, pause, mustStop);
    return !mustStop();
}
