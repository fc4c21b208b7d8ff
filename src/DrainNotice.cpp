#include "DrainNotice.h"

#include <string>

namespace {

const char* const clearLine = "\r\033[K";

} // namespace

DrainNotice::DrainNotice(std::ostream& out, bool enabled) : out(out), enabled(enabled) {}

void DrainNotice::show(std::size_t left)
{
    if (!enabled) {
        return;
    }
    if (left == 0) {
        hide();
        return;
    }
    // One write per update, so the line never shows half of a redraw.
    out << (clearLine + ("Saving pending messages: " + std::to_string(left) + " left")) << std::flush;
    shown = true;
}

void DrainNotice::hide()
{
    if (shown) {
        out << clearLine << std::flush;
        shown = false;
    }
}
