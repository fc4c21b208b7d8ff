/*
 * Publishes each message under an identifier that outlives a failure: saved() is reached only when
 * publish has not thrown.
 */
#include "savers/nats/NatsSaver.h"

#include <utility>

namespace savers::nats {

NatsSaver::NatsSaver(NatsDestination destination) : publisher(std::move(destination)) {}

void NatsSaver::Save(const std::string& message, ImportanceMessage importance)
{
    publisher.publish(offered.offer(message, importance).message); // throws, keeping it
    offered.saved();
}

} // namespace savers::nats
