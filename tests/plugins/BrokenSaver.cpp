// Plug-ins whose factory misbehaves, one build per mode: NO_FACTORY exports no BuildSaver,
// NULL_FACTORY returns no saver, THROWING_FACTORY throws a std::runtime_error, OWN_CLASS_FACTORY
// an exception of a class defined here (its code goes when the library is closed),
// INT_FACTORY an int; NEEDS_ABSENT is whole but needs a library the loader cannot find.
#include "include/app/ISaver.h"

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
#elif defined(OWN_CLASS_FACTORY)
namespace {

class RefusalError : public std::runtime_error {
public:
    explicit RefusalError(const std::string& text) : std::runtime_error(text) {}
    [[nodiscard]] const char* what() const noexcept override { return std::runtime_error::what(); }
};

} // namespace

SAVER_FACTORY ISaver* BuildSaver(const std::string& logFileName,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    throw RefusalError("cannot reach \"" + logFileName + "\": own refusal");
}
#elif defined(INT_FACTORY)
SAVER_FACTORY ISaver* BuildSaver(const std::string& /*logFileName*/,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    throw 42; // NOLINT: a plug-in that does not throw std::exception is the point
}
#elif defined(NEEDS_ABSENT)
int absentDependencyValue();

SAVER_FACTORY ISaver* BuildSaver(const std::string& /*logFileName*/,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    throw std::runtime_error("loaded against all odds: " + std::to_string(absentDependencyValue()));
}
#else
#error "choose a mode"
#endif
