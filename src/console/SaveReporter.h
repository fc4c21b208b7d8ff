#pragma once

#include "src/console/ErrorOutput.h"
#include "src/editor/LineHandOver.h"
#include "src/queue/ISaveReporter.h"

namespace app {

// The queue's report on standard error, through ErrorOutput: plain lines where standard error
// is no terminal, and no count; escaped lines on a terminal; on a VT100 terminal drawn above
// the cursor's row with the stop's count shown on it, and while a line is being edited handed
// to the main thread through handOver, to be drawn above it.
class SaveReporter : public ISaveReporter {
public:
    // target: what standard error is.
    explicit SaveReporter(ErrorOutput::Target target);
    SaveReporter(ErrorOutput::Target target, LineHandOver& handOver);

    void deliveryFailed(const std::string& reason) override;
    void pending(std::size_t left) override;
    void notSaved(const std::string& text, ISaver::ImportanceMessage importance, bool maybeStored,
                  const std::vector<std::string>& ids) override;

private:
    ErrorOutput errors;
};

} // namespace app
