#pragma once

#include "include/app/ISaver.h"
#include "kit/MessageId.h"
#include "kit/saver/Message.h"

#include <chrono>
#include <optional>
#include <string>

namespace kit {

// What a saver keeps of the message whose Save failed. The program offers that message again,
// and nothing else, until it is saved: a retry must carry the first attempt's identifier and
// time, so that a destination that took it before the failure keeps one copy. Extra is what
// one saver alone keeps of an attempt (where the entry went, the parts still to send).
// A saver that keeps nothing of its own beside the message.
struct NoExtra {};

template <typename Extra = NoExtra>
class OfferedMessage {
public:
    using Clock = std::chrono::system_clock;

    struct Attempt {
        kit::Message message;
        bool sent = false; // it left at some attempt, so it may be stored
        Extra extra;
    };

    // The attempt for this offer: the one kept when it is the same text and importance as
    // the last offer not yet saved, else one begun at now, with a new identifier and this run
    // as its origin, in its place. It stays until saved() or another message's offer.
    Attempt& offer(const std::string& text, ISaver::ImportanceMessage importance,
                   Clock::time_point now = Clock::now())
    {
        if (!kept || kept->message.importance != importance || kept->message.text != text) {
            kept.emplace(Attempt{{ids.next(now), now, importance, text, origin}, false, Extra{}});
        }
        return *kept;
    }

    // The message was saved: the next offer of the same text is a new message.
    void saved() noexcept { kept.reset(); }

private:
    kit::MessageIdSource ids;
    kit::Origin origin = kit::thisRun();
    std::optional<Attempt> kept;
};

} // namespace kit
