/*
 * Completes the text before the cursor from a word list held as wide strings, the form libedit's
 * line has. offer() replaces the list; tab() matches against it, edits the line through libedit
 * and returns the code that tells libedit what to redraw.
 */
#include "src/editor/WordCompletion.h"

#include "kit/Utf8.h"
#include "src/editor/EditScreen.h"

#include <algorithm>
#include <cwctype>

namespace app {

namespace {

bool startsWithIgnoringCase(const std::wstring& word, const std::wstring& prefix)
{
    // Must come first: std::equal reads as many characters of word as prefix has.
    if (prefix.size() > word.size()) {
        return false;
    }
    return std::equal(prefix.begin(), prefix.end(), word.begin(), [](wchar_t left, wchar_t right) {
        return std::towlower(static_cast<wint_t>(left)) ==
               std::towlower(static_cast<wint_t>(right));
    });
}

} // namespace

void WordCompletion::offer(const std::vector<std::string>& offered)
{
    words.clear();
    for (const std::string& word : offered) {
        words.push_back(Utf8::widen(word));
    }
}

unsigned char WordCompletion::tab(EditLine* edit)
{
    ++tabsInARow;
    if (words.empty()) {
        el_winsertstr(edit, L"\t");
        return CC_REFRESH;
    }
    const LineInfoW* line = el_wline(edit);
    const std::wstring typed(line->buffer, line->cursor);
    const std::vector<std::wstring> matches = startingWith(typed);
    if (matches.size() == 1) {
        // Deleting before inserting gives the word's own case: with "Yes" offered, "yE" loses 2
        // characters and becomes "Yes".
        el_wdeletestr(edit, static_cast<int>(typed.size()));
        el_winsertstr(edit, matches.front().c_str());
        return CC_REFRESH;
    }
    if (matches.empty() || tabsInARow < 2) {
        return CC_ERROR;
    }
    // Tab Tab: the choices on the rows below, then the prompt and the line again.
    screen.listBelow(matches);
    return CC_REDISPLAY;
}

std::vector<std::wstring> WordCompletion::startingWith(const std::wstring& typed) const
{
    std::vector<std::wstring> matches;
    for (const std::wstring& word : words) {
        // Empty typed text matches every word, so a lone word is completed from nothing.
        if (startsWithIgnoringCase(word, typed)) {
            matches.push_back(word);
        }
    }
    return matches;
}

} // namespace app
