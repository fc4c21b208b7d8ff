/*
 * Sends spooled messages over a syslog transport and reports which of them the server took or
 * refused. send writes a run and appends its messages to flight; poll finishes the writing and
 * removes messages from the front, oldest first, by the server's answers or else by the count of
 * acknowledged bytes. flight belongs to one connection: when that changes, the record is dropped
 * and the messages go again. offered counts the messages at the front of flight that the caller
 * has handed over, so after a stall the same ones are matched, not written twice.
 */
#include "savers/syslog/SyslogForwarder.h"

#include "kit/net/Socket.h"
#include "savers/syslog/message/MessageParts.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace savers::syslog {

using kit::spool::Deadline;
using kit::spool::Outcome;

// this-> reaches the members, since the parameters of the same names are already moved from; so
// transport and format must be declared before answered and stamped. A transport without a
// delivery count is one that answers.
SyslogForwarder::SyslogForwarder(std::string destination,
                                 std::unique_ptr<framing::Transport> transport,
                                 message::MessageFormat format)
    : name(std::move(destination)), transport(std::move(transport)), format(std::move(format)),
      stamped(this->format.from(0, "")), answered(!this->transport->delivery())
{
}

SyslogForwarder::~SyslogForwarder()
{
    // Messages written and not taken wait in the spool for the next run: a reset keeps this
    // connection from delivering them a second time, late.
    if (!flight.empty()) {
        transport->resetOnClose();
    }
}

void SyslogForwarder::forget() noexcept
{
    flight.clear();
    offered = 0;
    flightBytes = 0;
}

void SyslogForwarder::lost()
{
    forget();
    throw std::runtime_error("syslog " + name +
                             ": the server closed the connection before it took the message "
                             "(it goes again)");
}

// Returns how many messages, counted from first, are now in flight. That may be fewer than count,
// and is 0 when the window is full.
std::size_t SyslogForwarder::send(const kit::spool::Spooled* first, std::size_t count,
                                  Deadline /*deadline*/)
{
    if (count == 0) {
        return 0;
    }
    if (!flight.empty() && transport->connection() != connection) {
        forget(); // its connection is gone: all of it goes again
    }
    if (offered < flight.size()) {
        return offerAgain(first, count);
    }
    const kit::spool::Window most = window();
    std::size_t taken = 0;
    std::size_t runBytes = 0;
    while (taken < count && taken < run.messages && flight.size() + taken < most.messages) {
        const std::size_t size = first[taken].text.size();
        // The first message of a run passes whatever its size, or one above the limit would never
        // leave. With run.bytes at 100 and sizes 150 and 10, the run is the first message alone.
        if (taken > 0 &&
            (runBytes + size > run.bytes || flightBytes + runBytes + size > most.bytes)) {
            break;
        }
        runBytes += size;
        ++taken;
    }
    if (taken == 0) {
        return 0;
    }
    std::vector<std::string> parts;
    std::vector<std::size_t> partsPer;
    for (std::size_t index = 0; index < taken; ++index) {
        const kit::spool::Spooled& message = first[index];
        // Stamped by the run where it was typed, which may be long gone.
        std::vector<std::string> own =
            message::partsOf(formatFor(message.origin), message.text, message.importance,
                             momentOf(message.firstTry), message.id);
        partsPer.push_back(own.size());
        std::move(own.begin(), own.end(), std::back_inserter(parts));
    }
    // A failure here loses the connection, and nothing of this run counts; a stall leaves the
    // rest of it queued on the connection, which lives on.
    const std::vector<std::uint64_t> numbers = transport->sendRun(parts);
    const std::uint64_t now = transport->connection();
    if (flight.empty()) {
        connection = now;
    }
    const std::optional<framing::Transport::Delivery> delivery = transport->delivery();
    // Zero means the end is not known yet, because part of the run is still queued; finishRun
    // fills it in. The messages of a run share one end, so they are acknowledged together.
    const std::uint64_t end = delivery && !transport->runPending() ? delivery->sent : 0;
    std::size_t part = 0;
    for (std::size_t index = 0; index < taken; ++index) {
        Sent sent;
        sent.seq = first[index].seq;
        sent.id = first[index].id;
        sent.bytes = first[index].text.size();
        sent.end = end;
        // part runs on across the messages: with partsPer of 2 and 1, the first message gets
        // numbers[0] and numbers[1], the second numbers[2].
        for (std::size_t own = 0; own < partsPer[index]; ++own, ++part) {
            if (part < numbers.size()) {
                sent.unanswered.push_back(numbers[part]);
            }
        }
        flightBytes += sent.bytes;
        flight.push_back(std::move(sent));
    }
    offered = flight.size();
    // sendRun changed the connection while earlier messages were in flight on the old one, so one
    // record can no longer describe them all.
    if (now != connection) {
        lost();
    }
    return taken;
}

// Keeps the format of the last origin, so neighbours from one process share it. The reference is
// to that one member: a call for another origin changes what it shows.
const message::MessageFormat& SyslogForwarder::formatFor(const kit::Origin& origin)
{
    if (origin.processId != stampedOrigin.processId || origin.hostName != stampedOrigin.hostName) {
        stamped = format.from(origin.processId, origin.hostName);
        stampedOrigin = origin;
    }
    return stamped;
}

// Works out the calendar time once per second and changes only the microseconds within it: after
// 12:00:05.25, a time of 12:00:05.75 reuses the moment with 750000.
message::MessageFormat::Moment SyslogForwarder::momentOf(kit::spool::TimePoint time)
{
    const auto whole = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch());
    if (whole != stampedSecond) {
        stampedMoment = message::MessageFormat::Moment::at(time);
        stampedSecond = whole;
        return stampedMoment;
    }
    message::MessageFormat::Moment moment = stampedMoment;
    moment.microseconds = static_cast<long>(
        std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch() - whole).count());
    return moment;
}

// True when a nudge should go out now: the count has stood still for after, and fewer than most
// were given since it last changed.
bool SyslogForwarder::Nudges::due(std::uint64_t acknowledged)
{
    const Deadline::clock::time_point now = Deadline::clock::now();
    if (acknowledged != last) {
        last = acknowledged;
        still = now;
        given = 0;
        return false;
    }
    // pairBegun survives the reset above, so spacing holds between the first nudges of two series
    // even when there was progress in between.
    if (given >= most || now - still < after || (given == 0 && now - pairBegun < spacing)) {
        return false;
    }
    if (given == 0) {
        pairBegun = now;
    }
    ++given;
    still = now;
    return true;
}

// After a stall the sender offers the oldest messages again: they are on this connection
// already, and go nowhere else.
std::size_t SyslogForwarder::offerAgain(const kit::spool::Spooled* first, std::size_t count)
{
    std::size_t again = 0;
    while (offered < flight.size() && again < count) {
        // Matching is by id and in order. A mismatch means flight no longer mirrors the spool, so
        // no later answer could be credited to the right message.
        if (!(flight[offered].id == first[again].id)) {
            forget();
            throw std::runtime_error("syslog " + name +
                                     ": the spool no longer begins with the messages sent");
        }
        ++offered;
        ++again;
    }
    return again;
}

void SyslogForwarder::finishRun(Deadline deadline)
{
    if (!transport->runPending()) {
        return;
    }
    transport->finishRun(deadline); // throws kit::net::Stalled while the server takes nothing
    if (const std::optional<framing::Transport::Delivery> delivery = transport->delivery()) {
        for (Sent& sent : flight) {
            // Only now does the sent count cover the whole run; ends already set belong to earlier
            // runs and must stay.
            if (sent.end == 0) {
                sent.end = delivery->sent;
            }
        }
    }
}

std::vector<Outcome> SyslogForwarder::acknowledged(std::uint64_t bytes)
{
    std::vector<Outcome> outcomes;
    // With ends of 500, 500 and 900, 700 bytes release the first two. An end of zero has to stop
    // the loop, as it would pass for acknowledged while its bytes are still queued.
    while (offered > 0 && flight.front().end != 0 && flight.front().end <= bytes) {
        Outcome outcome;
        outcome.seq = flight.front().seq;
        outcomes.push_back(outcome);
        flightBytes -= flight.front().bytes;
        flight.pop_front();
        --offered;
    }
    return outcomes;
}

std::vector<Outcome> SyslogForwarder::answersBy(Deadline deadline)
{
    std::vector<Outcome> outcomes;
    for (framing::Transport::Answer& answer : transport->answers(deadline)) {
        // Answers must come in the order of sending: for a front message with parts 7 and 8, only
        // 7 is accepted first, then 8.
        if (flight.empty() || flight.front().allAnswered() ||
            flight.front().unanswered[flight.front().answeredParts] != answer.number) {
            forget();
            throw std::runtime_error("syslog " + name + ": the server answered for a message " +
                                     "not in flight");
        }
        Sent& sent = flight.front();
        ++sent.answeredParts;
        // The first reason is kept; those of later parts do not replace it.
        if (!answer.taken && sent.refusal.empty()) {
            sent.refusal = std::move(answer.reason);
        }
        if (!sent.allAnswered()) {
            continue;
        }
        Outcome outcome;
        outcome.seq = sent.seq;
        if (!sent.refusal.empty()) {
            outcome.kind = Outcome::Kind::Refused;
            outcome.reason = std::move(sent.refusal);
        }
        outcomes.push_back(std::move(outcome));
        flightBytes -= sent.bytes;
        flight.pop_front();
        // One call may bring answers for more messages than have been offered again, and offered
        // must not drop below zero.
        if (offered > 0) {
            --offered;
        }
    }
    return outcomes;
}

// Returns as soon as there is an outcome, or with none once deadline passes; throws when the
// connection is lost or the server stays silent for waitLimit.
std::vector<Outcome> SyslogForwarder::poll(Deadline deadline)
{
    if (offered == 0) {
        return {};
    }
    if (transport->connection() != connection) {
        lost();
    }
    // The kernel tells of no acknowledgement as an event: it is looked at, more seldom the
    // longer it takes, so that a server that reads at once costs microseconds.
    const Deadline silentBy = std::min(deadline, Deadline::clock::now() + framing::waitLimit);
    const std::chrono::microseconds firstPause{20};
    const std::chrono::microseconds longestPause{2000};
    std::chrono::microseconds pause = firstPause;
    for (;;) {
        finishRun(silentBy);
        std::vector<Outcome> outcomes;
        if (answered) {
            outcomes = answersBy(silentBy);
        } else {
            const std::optional<framing::Transport::Delivery> delivery = transport->delivery();
            // A count from another connection cannot be compared with the ends recorded on this
            // one.
            if (!delivery || delivery->connection != connection) {
                lost();
            }
            outcomes = acknowledged(delivery->acknowledged);
            if (nudges.due(delivery->acknowledged)) {
                transport->nudge();
            }
        }
        if (!outcomes.empty()) {
            return outcomes;
        }
        const Deadline::clock::time_point now = Deadline::clock::now();
        // Tested before silentBy, which equals deadline when the caller allows less than
        // waitLimit: running out of the caller's time is not a stall.
        if (now >= deadline) {
            return outcomes;
        }
        if (now >= silentBy) {
            // A server that lives but takes nothing (stopped, or busy): the connection is kept,
            // and what is on it is waited for again on the next try.
            throw kit::net::Stalled(
                "syslog " + name +
                (answered ? ": the server answers nothing" : ": the server takes nothing") +
                " (time limit passed)");
        }
        if (!answered) {
            // The pauses run 20, 40, 80 and so on to 1280 microseconds, then stay at 2000.
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, longestPause);
        }
    }
}

} // namespace savers::syslog
