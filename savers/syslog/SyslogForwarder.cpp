#include "SyslogForwarder.h"

#include "MessageParts.h"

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
    // Every part again on a retry: the server cannot say which parts of a message it has.
    const std::vector<std::string> parts =
        message::partsOf(format, first->text, first->importance,
                         message::MessageFormat::Moment::at(first->firstTry));
    kit::spool::Outcome outcome;
    outcome.seq = first->seq;
    try {
        for (const std::string& part : parts) {
            transport->send(part);
        }
    } catch (const framing::RefusedMessage& error) {
        outcome.kind = kit::spool::Outcome::Kind::Refused;
        outcome.reason = error.what();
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
