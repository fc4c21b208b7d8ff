#include "savers/nats/NatsSaver.h"

#include <chrono>
#include <utility>

namespace savers::nats {

NatsSaver::NatsSaver(NatsDestination destination) : publisher(std::move(destination)) {}

void NatsSaver::Save(const std::string& message, ImportanceMessage importance)
{
    if (!failed || failed->importance != importance || failed->text != message) {
        const auto now = std::chrono::system_clock::now();
        failed = kit::Message{ids.next(now), now, importance, message, {}};
    }
    publisher.publish(*failed); // throws, keeping the message for its retry
    failed.reset();
}

} // namespace savers::nats
