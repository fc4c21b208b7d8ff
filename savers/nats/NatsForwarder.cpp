#include "NatsForwarder.h"

#include "TimeText.h"

#include <utility>

namespace natssaver {

NatsForwarder::NatsForwarder(NatsDestination destination) : publisher(std::move(destination)) {}

std::string NatsForwarder::destination() const
{
    return publisher.destination().label() + "?stream=" + publisher.destination().stream;
}

std::optional<std::string> NatsForwarder::deliver(const kit::spool::Spooled& message)
{
    try {
        publisher.publish({message.id, kit::timeText(message.firstTry, kit::Zone::Utc),
                           message.importance, message.text});
    } catch (const RefusedMessage& error) {
        throw kit::spool::LastingRefusal(error.what()); // too large: every try meets it
    }
    return std::nullopt;
}

} // namespace natssaver
