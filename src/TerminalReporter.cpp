/*
 * Forwards each report to the one ErrorOutput it holds, so escaping, placement and whether a count
 * appears at all follow from the target given at construction.
 */
#include "TerminalReporter.h"

TerminalReporter::TerminalReporter(ErrorOutput::Target target) : errors(target) {}

TerminalReporter::TerminalReporter(ErrorOutput::Target target, LineHandOver& handOver)
    : errors(target, &handOver)
{
}

void TerminalReporter::deliveryFailed(const std::string& reason)
{
    errors.line(reason);
}

void TerminalReporter::pending(std::size_t left)
{
    errors.pending(left);
}

void TerminalReporter::notSaved(const std::string& text, ISaver::ImportanceMessage importance)
{
    errors.line(notSavedLine(text, importance));
}
