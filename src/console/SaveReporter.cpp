/*
 * Passes the queue's reports on to one ErrorOutput, which picks the form that suits the target.
 */
#include "src/console/SaveReporter.h"

namespace app {

SaveReporter::SaveReporter(ErrorOutput::Target target) : errors(target) {}

// Only handOver's address is passed on, so it must outlive this reporter.
SaveReporter::SaveReporter(ErrorOutput::Target target, LineHandOver& handOver)
    : errors(target, &handOver)
{
}

void SaveReporter::deliveryFailed(const std::string& reason)
{
    errors.line(reason);
}

void SaveReporter::pending(std::size_t left)
{
    errors.pending(left);
}

void SaveReporter::notSaved(const std::string& text, ISaver::ImportanceMessage importance,
                            bool maybeStored, const std::vector<std::string>& ids)
{
    errors.line(notSavedLine(text, importance, maybeStored, ids));
}

} // namespace app
