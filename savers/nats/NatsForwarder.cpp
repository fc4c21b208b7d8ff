/*
 * Turns one spooled message into one acknowledged publish and sorts the failures. A message too
 * large to be stored is refused for good, while other errors are thrown on for a later try. After
 * a success the message's age is held against the stream's duplicate window, and late arrivals are
 * gathered into runs, reported by their first message and a closing count.
 */
#include "savers/nats/NatsForwarder.h"

#include "kit/SystemIo.h"
#include "kit/TimeText.h"
#include "savers/nats/StreamSettings.h"

#include <utility>

namespace savers::nats {

NatsForwarder::NatsForwarder(NatsDestination destination, ISaverNews* news)
    : publisher(std::move(destination), false), news(news)
{
}

NatsForwarder::~NatsForwarder()
{
    // A run still open at the end would otherwise lose its count.
    endLateRun();
}

std::string NatsForwarder::destination() const
{
    return publisher.destination().label() + "?stream=" + publisher.destination().stream;
}

std::optional<std::string> NatsForwarder::deliver(const kit::spool::Spooled& message)
{
    Ack ack;
    try {
        ack = publisher.publish(message);
    } catch (const RefusedMessage& error) {
        throw kit::spool::LastingRefusal(error.what()); // too large: every try meets it
    } catch (const Refusal& error) {
        if (news != nullptr && told != error.what()) {
            told = error.what();
            news->Tell(told);
        }
        throw;
    }
    checkWindow(message, ack);
    // Cleared by a success, so the same refusal is told again if it comes back.
    told.clear();
    return std::nullopt;
}

void NatsForwarder::checkWindow(const kit::spool::Spooled& message, const Ack& ack)
{
    // Read after publish, which connects and learns the window from the stream.
    const std::chrono::nanoseconds window = publisher.duplicateWindow();
    const auto waited = std::chrono::system_clock::now() - message.firstTry;
    // A duplicate is the stream's own proof that it knew the message: nothing doubled.
    if (ack.duplicate || window.count() <= 0 || waited <= window) {
        endLateRun();
        return;
    }
    if (lateInRun++ == 0) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
        kit::writeErrorLine("the message spooled at " +
                            kit::timeText(message.firstTry, kit::Zone::Utc) + " UTC (Nats-Msg-Id " +
                            message.id.text() + ") reached the stream " + std::to_string(seconds) +
                            " s later, past the stream's duplicate window of " +
                            durationText(window.count()) +
                            ": if an earlier attempt of it was stored, it may be stored twice");
    }
    lastLateId = message.id.text();
}

void NatsForwarder::endLateRun()
{
    // The first was named already: a run of 3 reports "2 more messages", a run of 1 nothing.
    if (lateInRun > 1) {
        kit::writeErrorLine(
            std::to_string(lateInRun - 1) + " more message" + (lateInRun == 2 ? "" : "s") +
            " spooled longer ago than the duplicate window followed, up to Nats-Msg-Id " +
            lastLateId + ": each may be stored twice");
    }
    lateInRun = 0;
}

} // namespace savers::nats
