#pragma once

#include "IForwarder.h"
#include "StreamPublisher.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace natssaver {

// The NATS saver's way for the kit's spool: each spooled message published with the
// identifier and first attempt's time the spool keeps for it, one at a time (a window of one,
// as the saver without a spool), its acknowledgement awaited in send. A message too large for
// the servers or the stream is a refusal; any other failure throws, as a lost connection.
class NatsForwarder final : public kit::spool::IForwarder {
public:
    explicit NatsForwarder(NatsDestination destination);

    // The servers, the subject and the stream: the messages of a spool go to that stream only.
    [[nodiscard]] std::string destination() const override;
    [[nodiscard]] kit::spool::Window window() const override { return {}; }
    [[nodiscard]] std::chrono::milliseconds waitLimit() const override
    {
        return StreamPublisher::ackTimeout;
    }

    std::size_t send(const kit::spool::Spooled* first, std::size_t count,
                     kit::spool::Deadline deadline) override;
    std::vector<kit::spool::Outcome> poll(kit::spool::Deadline deadline) override;
    void abandon() noexcept override { answered.reset(); }

private:
    StreamPublisher publisher;
    std::optional<kit::spool::Outcome> answered; // of the message sent, until polled
};

} // namespace natssaver
