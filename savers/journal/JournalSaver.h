#pragma once

#include "include/app/ISaver.h"
#include "kit/saver/OfferedMessage.h"
#include "savers/journal/JournalArgument.h"
#include "savers/journal/JournalEntry.h"
#include "savers/journal/JournalSocket.h"
#include "savers/journal/JournalSync.h"

#include <memory>
#include <string>

namespace savers::journal {

// Makes each message an entry in the systemd journal. A returned Save is in the journal's
// hands; with a JournalSync it is also in the journal's files.
class JournalSaver final : public ISaver {
public:
    // sync may be null: then the journal writes its files on its own schedule.
    JournalSaver(const JournalArgument& argument, std::unique_ptr<JournalSocket> socket,
                 std::unique_ptr<JournalSync> sync);

    // With a sync, a message whose entry went out but whose sync failed throws MaybeSaved. When
    // it is offered again its entry is only synchronised again while the journal it went to is
    // still there (it holds the entry once already); where that journal went away or another
    // one took its place, the entry is sent again first. Returns once a sync that followed the
    // entry's last send, to the journal running now, succeeded.
    void Save(const std::string& message, ImportanceMessage importance) override;

private:
    // Where a message's entry went, kept while the program retries it; the shared record's
    // sent flag says it went to some journal, at some attempt.
    struct Whereabouts {
        bool resend = false; // the journal it went to went away before it confirmed
        SocketFile queue;    // the socket whose queue took the last send
        SocketFile journal;  // the varlink socket of the journal at that send
    };
    using Attempt = kit::OfferedMessage<Whereabouts>::Attempt;

    // Whether the journal now running may not hold the entry of attempt.
    [[nodiscard]] bool mustSend(const Attempt& attempt) const;
    void deliver(const std::string& message, Attempt& attempt);

    JournalEntry entry;
    std::unique_ptr<JournalSocket> socket;
    std::unique_ptr<JournalSync> sync;
    // The message whose Save failed, offered again by the program until it is saved.
    kit::OfferedMessage<Whereabouts> offered;
};

} // namespace savers::journal
