#pragma once

#include "IForwarder.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kit::spool {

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
    // it for good; throws std::runtime_error when the connection is lost.
    virtual std::optional<std::string> deliver(const Spooled& message) = 0;

private:
    std::optional<Outcome> answered; // of the message sent, until polled
};

} // namespace kit::spool
