#include "SyslogForwarder.h"

#include "MessageParts.h"
#include "Socket.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace syslogsaver {

SyslogForwarder::SyslogForwarder(std::string destination,
                                 std::unique_ptr<framing::Transport> transport,
                                 message::MessageFormat format)
    : name(std::move(destination)), transport(std::move(transport)), format(std::move(format))
{
}

SyslogForwarder::~SyslogForwarder()
{
    // A message written and not acknowledged waits in the spool for the next run: a reset
    // keeps this connection from delivering it a second time, late.
    if (awaited) {
        transport->resetOnClose();
    }
}

std::size_t SyslogForwarder::send(const kit::spool::Spooled* first, std::size_t count,
                                  kit::spool::Deadline /*deadline*/)
{
    if (count == 0 || answered) {
        return 0;
    }
    if (awaited) {
        const std::optional<framing::Transport::Delivery> now = transport->delivery();
        if (awaited->id == first->id && now && now->connection == awaited->connection) {
            return 1; // written whole on a connection that lives: poll waits for it again
        }
        awaited.reset(); // its connection is gone: it goes again
    }
    // After a stall the message goes on where it stopped, on the same connection; after a lost
    // connection every part goes again: the server cannot say which parts of a message it has.
    const std::vector<std::string> parts =
        message::partsOf(format, first->text, first->importance,
                         message::MessageFormat::Moment::at(first->firstTry));
    if (!(first->id == stalledId)) {
        partsSent = 0;
    }
    stalledId = kit::MessageId();
    kit::spool::Outcome outcome;
    outcome.seq = first->seq;
    try {
        for (; partsSent < parts.size(); ++partsSent) {
            transport->send(parts[partsSent]);
        }
        partsSent = 0;
    } catch (const kit::net::Stalled&) {
        stalledId = first->id;
        throw;
    } catch (const framing::RefusedMessage& error) {
        partsSent = 0;
        outcome.kind = kit::spool::Outcome::Kind::Refused;
        outcome.reason = error.what();
    } catch (const std::exception&) {
        partsSent = 0;
        throw;
    }
    if (const std::optional<framing::Transport::Delivery> now = transport->delivery();
        now && outcome.kind == kit::spool::Outcome::Kind::Taken) {
        awaited = Awaited{first->seq, first->id, now->connection, now->sent};
        return 1;
    }
    answered = std::move(outcome);
    return 1;
}

std::vector<kit::spool::Outcome> SyslogForwarder::poll(kit::spool::Deadline deadline)
{
    std::vector<kit::spool::Outcome> outcomes;
    if (answered) {
        outcomes.push_back(std::move(*answered));
        answered.reset();
        return outcomes;
    }
    if (!awaited) {
        return outcomes;
    }
    // The kernel tells of no acknowledgement as an event: it is looked at, more seldom the
    // longer it takes, so that a server that reads at once costs microseconds.
    const kit::spool::Deadline silentBy = kit::spool::Deadline::clock::now() + framing::waitLimit;
    const std::chrono::microseconds firstPause{20};
    const std::chrono::microseconds longestPause{2000};
    std::chrono::microseconds pause = firstPause;
    for (;;) {
        const std::optional<framing::Transport::Delivery> now = transport->delivery();
        if (!now || now->connection != awaited->connection) {
            awaited.reset();
            throw std::runtime_error("syslog " + name +
                                     ": the server closed the connection before it took the "
                                     "message (it goes again)");
        }
        if (now->acknowledged >= awaited->end) {
            kit::spool::Outcome outcome;
            outcome.seq = awaited->seq;
            outcomes.push_back(outcome);
            awaited.reset();
            return outcomes;
        }
        const auto clockNow = kit::spool::Deadline::clock::now();
        if (clockNow >= deadline) {
            return outcomes;
        }
        if (clockNow >= silentBy) {
            // A server that lives but takes nothing (stopped, or busy): the connection is kept,
            // and the message is waited for again on the next try.
            throw kit::net::Stalled("syslog " + name +
                                    ": the server takes nothing (time limit passed)");
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, longestPause);
    }
}

} // namespace syslogsaver
