#include "savers/journal/JournalSaver.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

namespace savers::journal {

JournalSaver::JournalSaver(const JournalArgument& argument, std::unique_ptr<JournalSocket> socket,
                           std::unique_ptr<JournalSync> sync)
    : entry(argument.identifier, argument.fields), socket(std::move(socket)), sync(std::move(sync))
{
}

bool JournalSaver::mustSend(const Attempt& attempt) const
{
    if (!attempt.sent || attempt.extra.resend) {
        return true;
    }
    // A journal that started since binds new sockets: the old queue, and the entry in it,
    // died with the journal that held it.
    return SocketFile::at(socket->path()) != attempt.extra.queue ||
           (sync != nullptr && SocketFile::at(sync->path()) != attempt.extra.journal);
}

void JournalSaver::deliver(const std::string& message, Attempt& attempt)
{
    const auto maybeSaved = [&attempt](const std::string& why) {
        const std::string text = attempt.message.id.text();
        return MaybeSaved(why + " (journalctl MESSAGE_UUID=" + text + " shows it if it was stored)",
                          text);
    };
    if (mustSend(attempt)) {
        // Looked at before the send: a journal that starts between the two is then one that
        // differs after the sync.
        const SocketFile journal = sync != nullptr ? SocketFile::at(sync->path()) : SocketFile{};
        const std::int64_t time = std::chrono::duration_cast<std::chrono::microseconds>(
                                      attempt.message.firstTry.time_since_epoch())
                                      .count();
        const JournalEntry::Framed framed =
            entry.around(message, attempt.message.importance, time, attempt.message.id.text());
        try {
            if (sync != nullptr) {
                // What the sync confirms depends on which socket took the entry.
                socket->followPath();
            }
            socket->send({framed.head, message, framed.tail});
        } catch (const std::exception& error) {
            if (attempt.sent) {
                throw maybeSaved(error.what());
            }
            throw;
        }
        attempt.sent = true;
        attempt.extra.resend = false;
        attempt.extra.queue = socket->connectedTo();
        attempt.extra.journal = journal;
    }
    if (sync == nullptr) {
        return;
    }
    try {
        sync->synchronize();
    } catch (const JournalSync::Failure& failure) {
        attempt.extra.resend = attempt.extra.resend || failure.gone();
        throw maybeSaved(failure.what());
    } catch (const std::exception& error) {
        throw maybeSaved(error.what());
    }
    // The journal that answered is the one that took the entry only where neither socket
    // changed since the send.
    if (mustSend(attempt)) {
        throw maybeSaved("the journal restarted before it confirmed that it wrote the entry: it "
                         "goes to the new journal");
    }
}

void JournalSaver::Save(const std::string& message, ImportanceMessage importance)
{
    // A retry keeps the first attempt's time and identifier, and what became of its entry.
    deliver(message, offered.offer(message, importance));
    offered.saved();
}

} // namespace savers::journal
