#pragma once

#include "LineHandOver.h"

#include <cstddef>
#include <string>

// Standard error as the worker writes to it: error lines, and at the stop the count of
// messages still to be saved. On a terminal each line is put on new rows above the cursor's
// row, so that a waiting prompt and whatever the user has typed after it stay as they are,
// and the count is shown on the cursor's row, redrawn in place. Elsewhere lines are written
// plainly and the count not at all, so scripts see only the lines.
class ErrorOutput {
public:
    // handOver, when given, takes the lines for the terminal while a line is being edited.
    explicit ErrorOutput(bool terminal, LineHandOver* handOver = nullptr);

    // Writes one line, whole, in a single write.
    void line(const std::string& text) const;
    // Shows or updates the count of messages left; zero removes it.
    void pending(std::size_t left);

private:
    bool terminal;
    LineHandOver* handOver;
    bool countShown = false;
};
