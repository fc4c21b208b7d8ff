/*
 * Sets TerminalReporter up for a VT100 terminal, passing handOver on.
 */
#include "EditingReporter.h"

EditingReporter::EditingReporter(LineHandOver& handOver)
    : TerminalReporter(ErrorOutput::Target::vt100, handOver)
{
}
