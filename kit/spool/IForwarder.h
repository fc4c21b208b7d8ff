#pragma once

#include "include/app/ISaver.h"
#include "kit/MessageId.h"
#include "kit/net/Clock.h"
#include "kit/saver/Message.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kit::spool {

using TimePoint = std::chrono::system_clock::time_point;
// The latest a call may return; time_point::max() when nothing presses but the forwarder's
// own bound on each wait.
using Deadline = kit::net::Clock::time_point;

// A message as it waits in the spool; its identifier was made when it was spooled.
struct Spooled : kit::Message {
    std::int64_t seq = 0; // its place in the spool: the oldest has the lowest
};

// How much may be in flight at once: sent, its outcome not yet known. One message keeps the
// strict order of the spool.
struct Window {
    std::size_t messages = 1;
    std::size_t bytes = std::numeric_limits<std::size_t>::max();
};

// What became of one message sent.
struct Outcome {
    enum class Kind { Taken, Refused };
    std::int64_t seq = 0;
    Kind kind = Kind::Taken;
    std::string reason; // the destination's words, for a refused message
    // A refusal the message meets again on every try (larger than the destination takes):
    // set aside at once rather than after repeated refusals.
    bool lasting = false;
};

// What a network saver gives the spool's sender: the way to its destination. The sender calls
// it from its own thread only, and removes a message from the spool only once its outcome came
// back. A call that throws std::runtime_error (its text the reason the user sees) means the
// connection is lost: everything in flight counts as not sent, and goes again, in order. A
// forwarder whose destination only stalled (it lives, and takes nothing for now) may keep its
// connection across that throw, and go on there with what it had begun when the same
// messages come again: sending them anew on another connection could reorder them.
class IForwarder {
public:
    IForwarder() = default;
    virtual ~IForwarder() = default;
    IForwarder(const IForwarder&) = delete;
    IForwarder& operator=(const IForwarder&) = delete;
    IForwarder(IForwarder&&) = delete;
    IForwarder& operator=(IForwarder&&) = delete;

    // Recorded in a new spool and checked against the one recorded at each start, so that
    // messages kept for one destination never go to another.
    [[nodiscard]] virtual std::string destination() const = 0;
    [[nodiscard]] virtual Window window() const = 0;
    // The bound on one wait inside send or poll: at the quit the sender begins nothing with
    // less than this left.
    [[nodiscard]] virtual std::chrono::milliseconds waitLimit() const = 0;

    // Sends a prefix of the count messages from first, oldest first, never more than the
    // window leaves room for, and returns how many went.
    virtual std::size_t send(const Spooled* first, std::size_t count, Deadline deadline) = 0;
    // Waits until at least one outcome is known or the deadline has passed, and returns the
    // outcomes known, in the order the messages were sent; empty only once the deadline has
    // passed. A destination silent for longer than waitLimit() is a lost connection.
    virtual std::vector<Outcome> poll(Deadline deadline) = 0;
    // Forgets what is in flight: nothing of the connection so far counts later.
    virtual void abandon() noexcept = 0;
};

} // namespace kit::spool
