/*
 * Replays text cell by cell to find the screen row it ends on. Both add overloads lead to put,
 * which wraps at the right edge; a newline moves the row directly. Calls must follow screen order,
 * since each starts where the last stopped.
 */
#include "src/editor/EditLayout.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <string>

namespace app {

namespace {

const std::size_t tabStop = 8;
const wchar_t controlsEnd = 0x100; // ^X for the controls below, \U+XXXX above
const wchar_t fourDigitsEnd = 0x10000;
const int shortEscapeWidth = 7; // \U+XXXX
const int longEscapeWidth = 8;  // \U+XXXXX

} // namespace

// With zero columns, put would count two rows for each cell.
EditLayout::EditLayout(std::size_t columns) : columns(std::max<std::size_t>(columns, 1)) {}

void EditLayout::add(const wchar_t* begin, const wchar_t* end)
{
    for (const wchar_t* at = begin; at < end; ++at) {
        add(*at);
    }
}

void EditLayout::add(wchar_t character)
{
    const std::wint_t wide = std::char_traits<wchar_t>::to_int_type(character);
    if (character == L'\n') {
        // A quoted Ctrl-J: libedit goes on at the start of the next row.
        ++currentRow;
        column = 0;
    } else if (character == L'\t') {
        // From column 5 a tab takes three cells, from column 8 eight; a wrap to column 0 ends it
        // too.
        do {
            put(1);
        } while (column % tabStop != 0);
    } else if (character < controlsEnd && std::iswcntrl(wide) != 0) {
        put(1);
        put(1);
    } else if (std::iswprint(wide) != 0) {
        put(static_cast<std::size_t>(std::max(wcwidth(character), 0)));
    } else {
        for (int i = character < fourDigitsEnd ? shortEscapeWidth : longEscapeWidth; i > 0; --i) {
            put(1);
        }
    }
}

std::size_t EditLayout::rowOf(wchar_t character) const
{
    const int width = wcwidth(character);
    return width > 1 && column + static_cast<std::size_t>(width) > columns ? currentRow + 1
                                                                           : currentRow;
}

void EditLayout::put(std::size_t width)
{
    if (column + width > columns) {
        ++currentRow;
        column = 0;
    }
    column += width;
    // A full row moves on at once, so column stays below columns between calls: of 80 columns, the
    // last cell filled leaves column 0 of the next row.
    if (column >= columns) {
        ++currentRow;
        column = 0;
    }
}

} // namespace app
