#pragma once

#include "src/editor/EditLayout.h"

#include <cstddef>
#include <string>
#include <vector>

namespace app {

class Libedit;

// Each line with its line feed on standard error, in one write: what the editor shows of
// the program's other output, whether a line is being edited or not.
void writeLines(const std::vector<std::string>& lines);

// What the line editor draws around libedit's own drawing of the prompt and the line: the
// line again after a resize or a return from Ctrl-Z, lines shown above it, and a list shown
// below it. Called while libedit edits a line, in its LC_CTYPE.
class EditScreen {
public:
    explicit EditScreen(const Libedit& edit) : edit(edit) {}

    // The prompt and the line again, from the row where the prompt starts.
    void redraw() const;
    // The window's width changed: libedit's idea of it too, then the prompt and the line.
    void resized() const;
    // Lines on standard error above the prompt, which is drawn again below them.
    void showAbove(const std::vector<std::string>& lines) const;
    // Words in one row below the whole line; libedit then draws the prompt and the line
    // again below them.
    void listBelow(const std::vector<std::wstring>& words) const;

private:
    static void clearFrom(std::size_t rowsUp);
    [[nodiscard]] EditLayout promptLayout() const;
    [[nodiscard]] std::size_t cursorRow() const;
    [[nodiscard]] std::size_t lastRow() const;

    const Libedit& edit;
};

} // namespace app
