#pragma once

#include "ISaver.h"
#include "StreamPublisher.h"
#include "SynchronousForwarder.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace natssaver {

// The NATS saver's way for the kit's spool: each spooled message published with the
// identifier and first attempt's time the spool keeps for it, one at a time (a window of one,
// as the saver without a spool), its acknowledgement awaited in send. A message too large for
// the servers or the stream is a lasting refusal, set aside at once; any other failure throws.
class NatsForwarder final : public kit::spool::SynchronousForwarder {
public:
    // Connects on the sender's thread, at the first delivery: the start does not wait on the
    // network. What the start would have refused there (a TLS refusal, a foreign stream) is
    // told through news at once, where the program gave one, and retried as a failure.
    NatsForwarder(NatsDestination destination, ISaverNews* news);

    // The servers, the subject and the stream: the messages of a spool go to that stream only.
    [[nodiscard]] std::string destination() const override;
    [[nodiscard]] std::chrono::milliseconds waitLimit() const override
    {
        return StreamPublisher::ackTimeout;
    }

private:
    std::optional<std::string> deliver(const kit::spool::Spooled& message) override;

    StreamPublisher publisher;
    ISaverNews* news;
    std::string told; // the last refusal told, not told again while it lasts
};

} // namespace natssaver
