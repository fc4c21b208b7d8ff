#pragma once

#include "include/app/ISaver.h"
#include "kit/saver/OfferedMessage.h"
#include "savers/nats/StreamPublisher.h"

#include <string>

namespace savers::nats {

// Publishes each message to the destination's subject and returns once the stream has
// acknowledged it. One message is in flight at a time: a failed publish resent after later
// ones had succeeded would break the stream's order, which de-duplication does not mend.
class NatsSaver final : public ISaver {
public:
    explicit NatsSaver(NatsDestination destination);

    // A retry of the message whose Save failed (the same text and importance) carries the
    // first attempt's identifier and time, so that the stream keeps one copy.
    void Save(const std::string& message, ImportanceMessage importance) override;

    // Why the start could not connect ("" when it did): the first Save tries again.
    [[nodiscard]] const std::string& failureAtStart() const { return publisher.failureAtStart(); }

private:
    StreamPublisher publisher;
    kit::OfferedMessage<> offered;
};

} // namespace savers::nats
