// Plug-ins whose factory misbehaves, one build per mode: NO_FACTORY exports no BuildSaver,
// NULL_FACTORY returns no saver, THROWING_FACTORY throws.
#include "ISaver.h"

#include <stdexcept>
#include <string>

#if defined(NO_FACTORY)
SAVER_FACTORY int NotTheFactory()
{
    return 0;
}
#elif defined(NULL_FACTORY)
SAVER_FACTORY ISaver* BuildSaver(const std::string& /*logFileName*/,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    return nullptr;
}
#elif defined(THROWING_FACTORY)
SAVER_FACTORY ISaver* BuildSaver(const std::string& logFileName,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    throw std::runtime_error("cannot open log file \"" + logFileName + "\": test refusal");
}
#else
#error "choose a mode"
#endif
