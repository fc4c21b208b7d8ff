#pragma once

#include "src/editor/EditScreen.h"
#include "src/editor/EditedLines.h"
#include "src/editor/HeldPrompts.h"
#include "src/editor/ILineEditor.h"
#include "src/editor/KeyReader.h"
#include "src/editor/Libedit.h"
#include "src/editor/LineHandOver.h"
#include "src/editor/WordCompletion.h"
#include "src/signals/RedrawSignals.h"

#include <termios.h>

#include <clocale>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace app {

// Line editing on standard input and output through libedit. The program keeps its own
// signal handling: a stop request ends the line being edited as end of input, and after
// Ctrl-Z and fg, or a resize, the prompt and the line are drawn again. While a line is being
// edited the worker's error lines come through the hand-over and are drawn above it. Text
// is UTF-8 whatever the locale; bytes that are not UTF-8 are kept as they are (shown as
// \U+DCxx while being edited).
class LineEditor : public ILineEditor, private Libedit::Client {
public:
    // A line editor, or null where line editing does not apply: standard input or output is
    // not a terminal, TERM is unset or "dumb", or no UTF-8 locale exists. stopFd becoming
    // readable ends the line being edited.
    static std::unique_ptr<LineEditor> atTerminal(int stopFd, LineHandOver& handOver);

    // Takes ownership of ctype, a UTF-8 LC_CTYPE for libedit. Throws std::runtime_error when
    // libedit or the signal handlers cannot be set up.
    LineEditor(int stopFd, LineHandOver& handOver, locale_t ctype);
    ~LineEditor() override = default;

    LineEditor(const LineEditor&) = delete;
    LineEditor& operator=(const LineEditor&) = delete;
    LineEditor(LineEditor&&) = delete;
    LineEditor& operator=(LineEditor&&) = delete;

    bool readLine(const Help& help, std::string& line) override;
    std::istream& input() override { return in; }
    std::ostream& output() override { return out; }
    [[nodiscard]] int readError() const override { return keys.readError(); }
    void remember(const std::string& line) override;

private:
    bool edit(const Help& help, std::string& line);
    int nextChar(wchar_t* character) override;
    unsigned char complete() override;
    unsigned char endOrDelete() override;
    void onSignals();
    void finishEditing(bool inEditor);

    LineHandOver& handOver;
    RedrawSignals signals;
    KeyReader keys;
    Libedit libedit;
    EditScreen screen{libedit};
    WordCompletion completion{screen};

    bool editing = false;
    bool givingUp = false; // a stop request or a failed wait: the line is dropped
    bool movedToEnd = false;
    termios rawModes{};
    bool rawKnown = false;

    EditedLines lines{[this](std::string& line) { return edit(Help{}, line); }};
    HeldPrompts prompts;
    std::istream in{&lines};
    std::ostream out{&prompts};
};

} // namespace app
