#pragma once

#include "kit/spool/IForwarder.h"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kit::spool {

// Thrown by a deliver for a refusal that will not change, whatever the destination's state
// (a message larger than it takes): the outcome is a lasting refusal.
class LastingRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The forwarder of a destination that answers each message before the next is sent (a
// database's commit, a stream's acknowledgement): one message in flight, its outcome known
// when send returns and handed over at the next poll. A saver says only how one message is
// delivered.
class SynchronousForwarder : public IForwarder {
public:
    [[nodiscard]] Window window() const override { return {}; }
    std::size_t send(const Spooled* first, std::size_t count, Deadline deadline) final;
    std::vector<Outcome> poll(Deadline deadline) final;
    void abandon() noexcept final { answered.reset(); }

protected:
    // Delivers one message: nothing when the destination took it, the reason when it refused
    // it; throws LastingRefusal for a refusal every try would meet, std::runtime_error when
    // the connection is lost.
    virtual std::optional<std::string> deliver(const Spooled& message) = 0;

private:
    std::optional<Outcome> answered; // of the message sent, until polled
};

} // namespace kit::spool
