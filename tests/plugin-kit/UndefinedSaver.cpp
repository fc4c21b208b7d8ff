// A saver whose Save calls a function that nothing defines unless DEFINE_MISSING is set.
// Loaded lazily, such a plug-in would end the program at its first Save; the kit must make
// its link fail instead. It has both factories, which the kit must both leave exported.
#include "ISaver.h"

#include <string>

void missingFunction(const std::string& message);

#ifdef DEFINE_MISSING
void missingFunction(const std::string& /*message*/) {}
#endif

namespace {

class UndefinedSaver final : public ISaver {
public:
    void Save(const std::string& message, ImportanceMessage /*importance*/) override
    {
        missingFunction(message);
    }
};

} // namespace

SAVER_FACTORY ISaver* BuildSaver(const std::string& /*logFileName*/,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    return new UndefinedSaver;
}

SAVER_FACTORY ISaver* BuildSaverWithNews(const std::string& /*logFileName*/,
                                         ISaver::ImportanceMessage /*baseImportance*/,
                                         ISaverNews& /*news*/)
{
    return new UndefinedSaver;
}
