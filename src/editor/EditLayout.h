#pragma once

#include <cstddef>

namespace app {

// Where libedit puts each character of the prompt and the line on the screen, as its refresh
// does: a character that does not fit at the end of a row goes to the next, a tab runs to
// the next multiple of eight, a newline starts a row, other control characters show as ^X, other
// unprintable ones as \U+XXXX. Widths come from the calling thread's LC_CTYPE, which must be
// libedit's.
class EditLayout {
public:
    explicit EditLayout(std::size_t columns);

    // Places the characters from begin up to end, one after the other.
    void add(const wchar_t* begin, const wchar_t* end);
    void add(wchar_t character);
    // The row where character would start if placed next.
    [[nodiscard]] std::size_t rowOf(wchar_t character) const;
    // The row where the next character goes, counted from the prompt's row.
    [[nodiscard]] std::size_t row() const { return currentRow; }

private:
    void put(std::size_t width);

    std::size_t columns;
    std::size_t currentRow = 0;
    std::size_t column = 0;
};

} // namespace app
