#include "NatsForwarder.h"

#include "TimeText.h"

#include <utility>

namespace natssaver {

NatsForwarder::NatsForwarder(NatsDestination destination) : publisher(std::move(destination)) {}

std::string NatsForwarder::destination() const
{
    return publisher.destination().label() + "?stream=" + publisher.destination().stream;
}

std::size_t NatsForwarder::send(const kit::spool::Spooled* first, std::size_t count,
                                kit::spool::Deadline /*deadline*/)
{
    if (count == 0 || answered) {
        return 0;
    }
    const Outgoing message{first->id, kit::timeText(first->firstTry, kit::Zone::Utc),
                           first->importance, first->text};
    kit::spool::Outcome outcome;
    outcome.seq = first->seq;
    try {
        publisher.publish(message);
    } catch (const RefusedMessage& error) {
        outcome.kind = kit::spool::Outcome::Kind::Refused;
        outcome.reason = error.what();
    }
    answered = std::move(outcome);
    return 1;
}

std::vector<kit::spool::Outcome> NatsForwarder::poll(kit::spool::Deadline /*deadline*/)
{
    std::vector<kit::spool::Outcome> outcomes;
    if (answered) {
        outcomes.push_back(std::move(*answered));
        answered.reset();
    }
    return outcomes;
}

} // namespace natssaver
