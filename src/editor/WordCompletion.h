#pragma once

#include <histedit.h>

#include <string>
#include <vector>

namespace app {

class EditScreen;

// Tab at a prompt that has words to complete: the one word that starts with what was typed
// before the cursor (in any case) replaces it; with several, a second Tab lists them below
// the line. At a prompt without words Tab is text.
class WordCompletion {
public:
    explicit WordCompletion(const EditScreen& screen) : screen(screen) {}

    // The words for the line edited next.
    void offer(const std::vector<std::string>& offered);
    // Tab in the line of edit; returns libedit's CC_ code.
    unsigned char tab(EditLine* edit);
    // Any other key: the next Tab is a first one again.
    void otherKey() { tabsInARow = 0; }

private:
    [[nodiscard]] std::vector<std::wstring> startingWith(const std::wstring& typed) const;

    const EditScreen& screen;
    std::vector<std::wstring> words;
    int tabsInARow = 0;
};

} // namespace app
