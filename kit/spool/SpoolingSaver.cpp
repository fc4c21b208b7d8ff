#include "kit/spool/SpoolingSaver.h"

#include "kit/CString.h"
#include "kit/Fd.h"

#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace kit::spool {

namespace {

// Standard error belongs to the program; one write keeps the line whole.
void writeLine(const std::string& line)
{
    kit::writeAll(STDERR_FILENO, line + "\n");
}

} // namespace

SpoolingSaver::SpoolingSaver(const Settings& settings, std::unique_ptr<IForwarder> forwarder,
                             ISaverNews* news)
    : settings(settings), news(news), destination(forwarder->destination()),
      lock(std::in_place, settings.path),
      spool(std::in_place, settings.path, lock->path(), destination, Spool::Side::Saver),
      sender(std::in_place, settings.path, lock->path(), std::move(forwarder), news)
{
}

void SpoolingSaver::say(const std::string& line)
{
    if (news != nullptr) {
        news->Tell(line);
    } else {
        writeLine(line);
    }
}

SpoolingSaver::~SpoolingSaver()
{
    SpoolSender::Status status;
    if (sender) {
        sender->finish(drainLimit);
        status = sender->status();
    }
    try {
        if (news == nullptr && status.change != reported && !status.failing) {
            writeLine(status.reason); // a message set aside that no Save has told of
        }
        if (!lock || !spool || !lock->holdsName()) {
            followName(true);
        }
        const std::int64_t left = spool->count();
        if (left > 0) {
            say(SpoolSender::waiting(left) + " in " + kit::quoted(settings.path) +
                " for the next run" + (status.reason.empty() ? "" : " (" + status.reason + ")"));
        }
    } catch (const std::exception& error) {
        say(error.what());
        for (const Spooled& entry : stranded) {
            say("Not saved (" + ImportanceMessageToString(entry.importance) + "): " + entry.text);
        }
    }
}

void SpoolingSaver::followName(bool quitting)
{
    if (spool) {
        // Read before anything closes: after a removal the rows live only in the open file.
        std::vector<Spooled> waitingRows = spool->all();
        if (sender) {
            idle = sender->release();
        }
        stranded.insert(stranded.end(), waitingRows.begin(), waitingRows.end());
        // Every connection to the old file closes before a new file takes the name: SQLite
        // ties the -wal to the name, and a new database there would share the old one's.
        sender.reset();
        spool.reset();
        lock.reset();
    }
    lock.emplace(settings.path); // refused where another program holds the new file
    try {
        spool.emplace(settings.path, lock->path(), destination, Spool::Side::Saver);
    } catch (const std::exception&) {
        lock.reset();
        throw;
    }
    while (!stranded.empty()) {
        spool->add(stranded.front());
        stranded.erase(stranded.begin());
    }
    if (!quitting) {
        sender.emplace(settings.path, lock->path(), std::move(idle), news);
    }
}

std::string SpoolingSaver::waiting()
{
    return SpoolSender::waiting(spool->count()) + " in " + kit::quoted(settings.path);
}

void SpoolingSaver::Save(const std::string& message, ImportanceMessage importance)
{
    if (answered) {
        answered = false;
        if (message == answeredText && importance == answeredImportance) {
            return; // spooled already, before the line about the sender
        }
    }
    const Spool::Clock::time_point time = offered.offer(message, importance).message.firstTry;

    if (!lock || !spool || !sender || !lock->holdsName()) {
        followName(false);
    }
    const std::int64_t held = spool->bytes();
    if (held + static_cast<std::int64_t>(message.size()) > settings.maxBytes) {
        throw std::runtime_error("cannot spool the message: " + waiting() + ", " +
                                 std::to_string(held) + " bytes, and spool_max is " +
                                 std::to_string(settings.maxBytes) +
                                 "; they go out once the server takes them");
    }
    spool->add(message, importance, time);
    offered.saved();
    sender->wake();
    if (news != nullptr) {
        return; // the sender tells its news itself
    }

    const SpoolSender::Status status = sender->status();
    if (status.change != reported) {
        reported = status.change;
        answered = true;
        answeredText = message;
        answeredImportance = importance;
        throw std::runtime_error("spooled: " + waiting() + "; " + status.reason);
    }
}

} // namespace kit::spool
