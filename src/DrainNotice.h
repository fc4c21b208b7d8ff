#pragma once

#include <cstddef>
#include <ostream>

// The one-line "still saving" notice shown on a terminal while the queue drains at the stop.
// It is redrawn in place; when disabled (output is not a terminal) it writes nothing at all.
class DrainNotice {
public:
    DrainNotice(std::ostream& out, bool enabled);

    // Shows or updates the count; a count of zero removes the notice.
    void show(std::size_t left);
    // Removes the notice from the line, so that other output can start there.
    void hide();

private:
    std::ostream& out;
    bool enabled;
    bool shown = false;
};
