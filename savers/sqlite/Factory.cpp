// The plug-in's one export: the SQLite saver for the database file named on the command line.
#include "include/app/ISaver.h"
#include "savers/sqlite/SqliteSaver.h"

#include <string>
#include <type_traits>

// Every message is stored with its own importance; the base importance is only the default
// the program applies, so this saver has no use for it.
SAVER_FACTORY ISaver* BuildSaver(const std::string& logFileName,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    return new savers::sqlite::SqliteSaver(logFileName);
}

static_assert(std::is_same_v<decltype(&BuildSaver), BuildSaverFunction>,
              "BuildSaver must match the signature the program calls");
