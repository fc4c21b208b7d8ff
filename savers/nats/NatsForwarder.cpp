#include "NatsForwarder.h"

#include "TimeText.h"

#include <utility>

namespace natssaver {

NatsForwarder::NatsForwarder(NatsDestination destination, ISaverNews* news)
    : publisher(std::move(destination), false), news(news)
{
}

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
    } catch (const Refusal& error) {
        if (news != nullptr && told != error.what()) {
            told = error.what();
            news->Tell(told);
        }
        throw;
    }
    told.clear();
    return std::nullopt;
}

} // namespace natssaver
