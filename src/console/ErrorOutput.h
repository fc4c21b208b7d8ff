#pragma once

#include "src/editor/LineHandOver.h"

#include <clocale>
#include <cstddef>
#include <string>

namespace app {

// Standard error as the program writes to it, from either thread: error lines, and at the
// stop the count of messages still to be saved. Each line goes out in one write(2) of its own
// on descriptor 2 (writeErrorLine where nothing is drawn), never through a stream, so that
// lines of the two threads never mix and std::cout stays the main thread's alone. On a terminal,
// control characters and bytes that are no character are written escaped (\x1b, \u009b), so that
// outside text cannot drive the terminal. On a terminal that takes VT100 sequences, moreover, each
// line is put on new rows above the cursor's row, so that a waiting prompt and whatever the user
// has typed after it stay as they are, and the count is shown on the cursor's row, redrawn in
// place. Elsewhere lines are written plainly and unchanged and the count not at all, so scripts see
// only the lines.
class ErrorOutput {
public:
    // What standard error is.
    enum class Target {
        plain,    // not a terminal
        terminal, // a terminal, of a type that takes no VT100 sequences (TERM dumb or unset)
        vt100,    // a terminal that takes VT100 sequences
    };
    // What standard error is right now (TERM is read: call it before any thread starts).
    static Target ofStandardError();

    // handOver, when given, takes the lines for a VT100 terminal while a line is being edited.
    explicit ErrorOutput(Target target, LineHandOver* handOver = nullptr);
    ~ErrorOutput();

    ErrorOutput(const ErrorOutput&) = delete;
    ErrorOutput& operator=(const ErrorOutput&) = delete;
    ErrorOutput(ErrorOutput&&) = delete;
    ErrorOutput& operator=(ErrorOutput&&) = delete;

    // Writes one line, whole, in a single write. Where nothing is drawn above the cursor's
    // row, a newline in text stays one (a start-up error may take several lines).
    void line(const std::string& text) const;
    // Shows or updates the count of messages left; zero removes it.
    void pending(std::size_t left);

    // What line() shows of text on a terminal, and the rows that takes at the given width,
    // read in the character set of the environment, else UTF-8.
    struct Shown {
        std::string text;
        std::size_t rows;
    };
    [[nodiscard]] Shown shown(const std::string& text, std::size_t columns) const;

private:
    Target target;
    LineHandOver* handOver;
    bool countShown = false;
    // Display widths need a character set: LC_CTYPE of the environment, else C.UTF-8.
    locale_t characters = nullptr;
};

} // namespace app
