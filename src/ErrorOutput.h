#pragma once

#include <clocale>
#include <cstddef>
#include <string>

// Standard error as the worker writes to it: error lines, and at the stop the count of
// messages still to be saved. On a terminal each line is put on new rows above the cursor's
// row, so that a waiting prompt and whatever the user has typed after it stay as they are,
// and the count is shown on the cursor's row, redrawn in place; control characters and bytes
// that are no character are written escaped (\x1b, \u009b), so that a message cannot drive
// the terminal. Elsewhere lines are written plainly and unchanged and the count not at all,
// so scripts see only the lines.
class ErrorOutput {
public:
    // terminal: standard error is a terminal that takes VT100 sequences.
    explicit ErrorOutput(bool terminal);
    ~ErrorOutput();

    ErrorOutput(const ErrorOutput&) = delete;
    ErrorOutput& operator=(const ErrorOutput&) = delete;
    ErrorOutput(ErrorOutput&&) = delete;
    ErrorOutput& operator=(ErrorOutput&&) = delete;

    // Writes one line, whole, in a single write.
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
    bool terminal;
    bool countShown = false;
    // Display widths need a character set: LC_CTYPE of the environment, else C.UTF-8.
    locale_t characters = nullptr;
};
