#pragma once

#include "ErrorOutput.h"
#include "ISaveReporter.h"

// The queue's report on a terminal, through ErrorOutput: lines escaped, and on a VT100
// terminal drawn above the cursor's row with the stop's count shown on it.
class TerminalReporter : public ISaveReporter {
public:
    // target: what standard error is, a terminal of either kind.
    explicit TerminalReporter(ErrorOutput::Target target);

    void deliveryFailed(const std::string& reason) override;
    void pending(std::size_t left) override;
    void notSaved(const std::string& text, ISaver::ImportanceMessage importance) override;

protected:
    TerminalReporter(ErrorOutput::Target target, LineHandOver& handOver);

private:
    ErrorOutput errors;
};
