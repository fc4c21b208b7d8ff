#pragma once

#include "ISaver.h"
#include "JournalArgument.h"
#include "JournalEntry.h"
#include "JournalSocket.h"
#include "JournalSync.h"

#include <cstdint>
#include <memory>
#include <string>

// Makes each message an entry in the systemd journal. A returned Save is in the journal's
// hands; with a JournalSync it is also in the journal's files.
class JournalSaver final : public ISaver {
public:
    // sync may be null: then the journal writes its files on its own schedule.
    JournalSaver(const JournalArgument& argument, std::unique_ptr<JournalSocket> socket,
                 std::unique_ptr<JournalSync> sync);

    // A message whose entry went out but whose sync failed is only synchronised again when it
    // is offered again: the journal already holds it once.
    void Save(const std::string& message, ImportanceMessage importance) override;

private:
    JournalEntry entry;
    std::unique_ptr<JournalSocket> socket;
    std::unique_ptr<JournalSync> sync;

    // A message whose Save failed keeps the time of its first attempt for the retries.
    bool retrying = false;
    std::string failedText;
    ImportanceMessage failedImportance = Low;
    std::int64_t failedTime = 0;
    bool failedSent = false;
};
