/*
 * Stores each message in the spool, wakes the sender and passes the sender's news to the program
 * by throwing from Save. The sender's change counter is compared with the last one reported, so a
 * lasting outage with one reason is told once, not at each Save. Two small memories of the last
 * message tell a repeated offer from a new one: one for a message already spooled, one for a
 * message that could not be.
 */
#include "SpoolingSaver.h"

#include "Fd.h"

#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace {

std::string messages(std::int64_t count)
{
    return count == 1 ? "1 message waits" : std::to_string(count) + " messages wait";
}

// Standard error belongs to the program; one write keeps the line whole.
void writeLine(const std::string& line)
{
    kit::writeAll(STDERR_FILENO, line + "\n");
}

} // namespace

// The lock comes before both connections, so a spool in use elsewhere is refused before its
// database is opened.
SpoolingSaver::SpoolingSaver(const Settings& settings,
                             std::unique_ptr<syslogsaver::framing::Transport> transport,
                             syslogsaver::message::MessageFormat format)
    : settings(settings), lock(settings.path),
      spool(settings.path, settings.destination, Spool::Side::Saver),
      sender(settings.path, settings.destination, std::move(transport), std::move(format))
{
}

SpoolingSaver::~SpoolingSaver()
{
    // Joins the sender's thread, so the status and the count below no longer change.
    sender.finish(drainLimit);
    try {
        const SpoolSender::Status status = sender.status();
        if (status.change != reported && !status.failing) {
            writeLine(status.reason); // a message set aside that no Save has told of
        }
        const std::int64_t left = spool.count();
        if (left > 0) {
            writeLine(messages(left) + " in \"" + settings.path + "\" for the next run" +
                      (status.reason.empty() ? "" : " (" + status.reason + ")"));
        }
    } catch (const std::exception& error) {
        writeLine(error.what());
    }
}

std::string SpoolingSaver::waiting()
{
    return messages(spool.count()) + " in \"" + settings.path + "\"";
}

void SpoolingSaver::Save(const std::string& message, ImportanceMessage importance)
{
    if (answered) {
        // Cleared whatever arrives, so only the very next offer can be skipped; the same text
        // later is a new message.
        answered = false;
        if (message == answeredText && importance == answeredImportance) {
            return; // spooled already, before the line about the sender
        }
    }
    const bool again = retrying && message == retryText && importance == retryImportance;
    const Spool::Clock::time_point time = again ? retryTime : Spool::Clock::now();
    retrying = true;
    retryText = message;
    retryImportance = importance;
    retryTime = time;

    const std::int64_t held = spool.bytes();
    // A total of exactly maxBytes still fits: with a limit of 100 and 90 held, 10 bytes are taken
    // and 11 are not. On a throw retrying stays true, which keeps the first time.
    if (held + static_cast<std::int64_t>(message.size()) > settings.maxBytes) {
        throw std::runtime_error("cannot spool the message: " + waiting() + ", " +
                                 std::to_string(held) + " bytes, and spool_max is " +
                                 std::to_string(settings.maxBytes) +
                                 "; they go out once the server takes them");
    }
    spool.add(message, importance, time);
    retrying = false;
    sender.wake();

    const SpoolSender::Status status = sender.status();
    if (status.change != reported) {
        // Recorded before the throw, so the repeated offer returns quietly instead of reporting
        // the same news again.
        reported = status.change;
        answered = true;
        answeredText = message;
        answeredImportance = importance;
        throw std::runtime_error("spooled: " + waiting() + "; " + status.reason);
    }
}
