#pragma once

#include "LineHandOver.h"
#include "TerminalReporter.h"

// The queue's report on a VT100 terminal where lines are edited: while a line is being edited
// each report line goes to the main thread through handOver, to be drawn above it; otherwise
// as TerminalReporter does.
class EditingReporter : public TerminalReporter {
public:
    explicit EditingReporter(LineHandOver& handOver);
};
