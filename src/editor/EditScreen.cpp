#include "src/editor/EditScreen.h"

#include "kit/SystemIo.h"
#include "kit/Utf8.h"
#include "src/editor/Libedit.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace app {

void writeLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line + '\n';
    }
    kit::writeAll(STDERR_FILENO, text);
}

void EditScreen::redraw() const
{
    clearFrom(0);
    el_wset(edit.handle(), EL_REFRESH);
}

void EditScreen::resized() const
{
    // Whether the terminal rewraps the rows already drawn depends on the terminal and on how
    // they were drawn: start from the higher of the rows the old and the new width give, so
    // that no copy of the line stays above it.
    const std::size_t rowsBefore = cursorRow();
    el_resize(edit.handle());
    clearFrom(std::max(rowsBefore, cursorRow()));
    el_wset(edit.handle(), EL_REFRESH);
}

void EditScreen::showAbove(const std::vector<std::string>& lines) const
{
    if (lines.empty()) {
        return;
    }
    clearFrom(cursorRow());
    writeLines(lines);
    el_wset(edit.handle(), EL_REFRESH);
}

void EditScreen::listBelow(const std::vector<std::wstring>& words) const
{
    std::fflush(stdout);
    const std::size_t down = lastRow() - cursorRow();
    std::string text = down > 0 ? "\033[" + std::to_string(down) + "B" : std::string();
    text += "\r\n";
    for (const std::wstring& word : words) {
        text += Utf8::narrow(word) + (&word == &words.back() ? "\n" : "  ");
    }
    kit::writeAll(STDOUT_FILENO, text);
}

// Clears the screen from the start of the row rowsUp rows above the cursor.
void EditScreen::clearFrom(std::size_t rowsUp)
{
    std::fflush(stdout);
    std::string moves = "\r";
    if (rowsUp > 0) {
        moves += "\033[" + std::to_string(rowsUp) + "A";
    }
    kit::writeAll(STDOUT_FILENO, moves + "\033[J");
}

EditLayout EditScreen::promptLayout() const
{
    int columns = 0;
    el_wget(edit.handle(), EL_GETTC, "co", &columns, nullptr);
    EditLayout layout(static_cast<std::size_t>(columns));
    const std::wstring& prompt = edit.prompt();
    layout.add(prompt.data(), prompt.data() + prompt.size());
    return layout;
}

std::size_t EditScreen::cursorRow() const
{
    EditLayout layout = promptLayout();
    const LineInfoW* line = el_wline(edit.handle());
    layout.add(line->buffer, line->cursor);
    return line->cursor < line->lastchar ? layout.rowOf(*line->cursor) : layout.row();
}

std::size_t EditScreen::lastRow() const
{
    EditLayout layout = promptLayout();
    const LineInfoW* line = el_wline(edit.handle());
    layout.add(line->buffer, line->lastchar);
    return layout.row();
}

} // namespace app
