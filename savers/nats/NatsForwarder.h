#pragma once

#include "include/app/ISaver.h"
#include "kit/spool/SynchronousForwarder.h"
#include "savers/nats/StreamPublisher.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace savers::nats {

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
    ~NatsForwarder() override;
    NatsForwarder(const NatsForwarder&) = delete;
    NatsForwarder& operator=(const NatsForwarder&) = delete;
    NatsForwarder(NatsForwarder&&) = delete;
    NatsForwarder& operator=(NatsForwarder&&) = delete;

    // The servers, the subject and the stream: the messages of a spool go to that stream only.
    [[nodiscard]] std::string destination() const override;
    [[nodiscard]] std::chrono::milliseconds waitLimit() const override
    {
        return StreamPublisher::ackTimeout;
    }

private:
    std::optional<std::string> deliver(const kit::spool::Spooled& message) override;
    // Says on standard error when a message taken as new was spooled longer ago than the
    // stream's duplicate window: had an earlier attempt of it been stored, it is stored twice.
    // The first of a run of such messages is named, the rest counted.
    void checkWindow(const kit::spool::Spooled& message, const Ack& ack);
    void endLateRun();

    StreamPublisher publisher;
    std::size_t lateInRun = 0;
    std::string lastLateId;
    ISaverNews* news;
    std::string told; // the last refusal told, not told again while it lasts
};

} // namespace savers::nats
