#include "SyslogForwarder.h"

#include "MessageParts.h"
#include "Socket.h"

#include <exception>
#include <utility>

namespace syslogsaver {

SyslogForwarder::SyslogForwarder(std::string destination,
                                 std::unique_ptr<framing::Transport> transport,
                                 message::MessageFormat format)
    : name(std::move(destination)), transport(std::move(transport)), format(std::move(format))
{
}

std::size_t SyslogForwarder::send(const kit::spool::Spooled* first, std::size_t count,
                                  kit::spool::Deadline /*deadline*/)
{
    if (count == 0 || answered) {
        return 0;
    }
    // After a stall the message goes on where it stopped, on the same connection; after a lost
    // connection every part goes again: the server cannot say which parts of a message it has.
    const std::vector<std::string> parts =
        message::partsOf(format, first->text, first->importance,
                         message::MessageFormat::Moment::at(first->firstTry));
    if (first->seq != stalledSeq) {
        partsSent = 0;
    }
    stalledSeq = 0;
    kit::spool::Outcome outcome;
    outcome.seq = first->seq;
    try {
        for (; partsSent < parts.size(); ++partsSent) {
            transport->send(parts[partsSent]);
        }
        partsSent = 0;
    } catch (const kit::net::Stalled&) {
        stalledSeq = first->seq;
        throw;
    } catch (const framing::RefusedMessage& error) {
        partsSent = 0;
        outcome.kind = kit::spool::Outcome::Kind::Refused;
        outcome.reason = error.what();
    } catch (const std::exception&) {
        partsSent = 0;
        throw;
    }
    answered = std::move(outcome);
    return 1;
}

std::vector<kit::spool::Outcome> SyslogForwarder::poll(kit::spool::Deadline /*deadline*/)
{
    std::vector<kit::spool::Outcome> outcomes;
    if (answered) {
        outcomes.push_back(std::move(*answered));
        answered.reset();
    }
    return outcomes;
}

} // namespace syslogsaver
