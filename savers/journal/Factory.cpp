// The plug-in's one export: the journal saver for the argument on the command line.
#include "include/app/ISaver.h"
#include "savers/journal/JournalArgument.h"
#include "savers/journal/JournalSaver.h"
#include "savers/journal/JournalSocket.h"
#include "savers/journal/JournalSync.h"

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace {

// The bound on every single wait, as the syslog saver's: a journal that takes no entry for
// that long fails the delivery, which the program retries.
constexpr std::chrono::milliseconds waitLimit{1000};

} // namespace

// Every entry carries its own priority; the base importance is only the default the program
// applies, so this saver has no use for it.
SAVER_FACTORY ISaver* BuildSaver(const std::string& logFileName,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    const savers::journal::JournalArgument argument =
        savers::journal::JournalArgument::parse(logFileName);
    auto socket = std::make_unique<savers::journal::JournalSocket>(
        savers::journal::JournalSocket::defaultPath, waitLimit);
    std::unique_ptr<savers::journal::JournalSync> sync;
    if (argument.sync) {
        sync = std::make_unique<savers::journal::JournalSync>(
            savers::journal::JournalSync::defaultPath, waitLimit);
    }
    return new savers::journal::JournalSaver(argument, std::move(socket), std::move(sync));
}

static_assert(std::is_same_v<decltype(&BuildSaver), BuildSaverFunction>,
              "BuildSaver must match the signature the program calls");
