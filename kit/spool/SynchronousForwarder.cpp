/*
 * Splits one blocking delivery into send and poll: send runs deliver and parks the outcome, and
 * poll hands it over and empties the slot for the next send.
 */
#include "kit/spool/SynchronousForwarder.h"

#include <utility>

namespace kit::spool {

std::size_t SynchronousForwarder::send(const Spooled* first, std::size_t count,
                                       Deadline /*deadline*/)
{
    // An outcome not yet polled blocks the next send, which would overwrite it.
    if (count == 0 || answered) {
        return 0;
    }
    Outcome outcome;
    outcome.seq = first->seq;
    // Only a lasting refusal is caught; a lost connection passes through, leaving answered empty.
    try {
        if (std::optional<std::string> refusal = deliver(*first)) {
            outcome.kind = Outcome::Kind::Refused;
            outcome.reason = std::move(*refusal);
        }
    } catch (const LastingRefusal& refusal) {
        outcome.kind = Outcome::Kind::Refused;
        outcome.reason = refusal.what();
        outcome.lasting = true;
    }
    answered = std::move(outcome);
    return 1;
}

std::vector<Outcome> SynchronousForwarder::poll(Deadline /*deadline*/)
{
    std::vector<Outcome> outcomes;
    if (answered) {
        outcomes.push_back(std::move(*answered));
        answered.reset();
    }
    return outcomes;
}

} // namespace kit::spool
