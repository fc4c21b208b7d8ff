#include "ErrorOutput.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

namespace {

const char* const clearRow = "\r\033[K";
// The width assumed when standard error does not say.
const std::size_t defaultColumns = 80;

std::string pendingNotice(std::size_t left)
{
    return "Saving pending messages: " + std::to_string(left) + " left";
}

std::size_t terminalColumns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return defaultColumns;
}

// Inserts rows for the text above the cursor's row and puts the cursor back where it was:
// index down and back up so a row exists below even at the screen's foot, save the cursor,
// insert the rows, write, restore, and step down past the inserted rows.
std::string insertedAbove(const std::string& text)
{
    const std::size_t columns = terminalColumns();
    const std::size_t rows = std::max<std::size_t>(1, (text.size() + columns - 1) / columns) +
                             static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    std::string rowsDown;
    std::string rowsUp;
    for (std::size_t i = 0; i < rows; ++i) {
        rowsDown += "\033D";
        rowsUp += "\033M";
    }
    return rowsDown + rowsUp + "\0337\033[" + std::to_string(rows) + "L\r" + text + "\0338" +
           rowsDown;
}

} // namespace

ErrorOutput::ErrorOutput(bool terminal, LineHandOver* handOver)
    : terminal(terminal), handOver(handOver)
{
}

void ErrorOutput::line(const std::string& text) const
{
    if (terminal && handOver != nullptr && handOver->offer(text)) {
        return;
    }
    std::cerr << (terminal ? insertedAbove(text) : text + '\n') << std::flush;
}

void ErrorOutput::pending(std::size_t left)
{
    if (!terminal || (left == 0 && !countShown)) {
        return;
    }
    countShown = left > 0;
    std::cerr << (clearRow + (countShown ? pendingNotice(left) : std::string())) << std::flush;
}
