/*
 * Sends each message as an entry, then asks for a sync if there is one, and remembers the last
 * failure so that a repeated call can carry on from it. Just one failed message is remembered: a
 * success clears it, and a failure of another message replaces it.
 */
#include "JournalSaver.h"

#include <chrono>
#include <utility>

JournalSaver::JournalSaver(const JournalArgument& argument, std::unique_ptr<JournalSocket> socket,
                           std::unique_ptr<JournalSync> sync)
    : entry(argument.identifier, argument.fields), socket(std::move(socket)), sync(std::move(sync))
{
}

void JournalSaver::Save(const std::string& message, ImportanceMessage importance)
{
    const bool again = retrying && importance == failedImportance && message == failedText;
    const std::int64_t time = again ? failedTime
                                    : std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
    bool sent = again && failedSent;
    try {
        if (!sent) {
            const JournalEntry::Framed framed = entry.around(message, importance, time);
            socket->send({framed.head, message, framed.tail});
            // Set before the sync, so that the handler can tell a failed sync from a failed send.
            sent = true;
        }
        if (sync != nullptr) {
            sync->synchronize();
        }
    } catch (...) {
        // On a repeated failure the text, importance and time already match; only the progress can
        // have changed.
        if (!again) {
            retrying = true;
            failedText = message;
            failedImportance = importance;
            failedTime = time;
        }
        failedSent = sent;
        throw;
    }
    retrying = false;
    failedText.clear();
    failedSent = false;
}
