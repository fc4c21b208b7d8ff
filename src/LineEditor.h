#pragma once

#include "EditLayout.h"
#include "ILineEditor.h"
#include "LineHandOver.h"
#include "RedrawSignals.h"

#include <histedit.h>
#include <termios.h>

#include <array>
#include <clocale>
#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <type_traits>
#include <vector>

// Line editing on standard input and output through libedit: keys as in a shell's emacs
// mode, Up and Down through the messages of this run, Tab to complete an importance. The
// program keeps its own signal handling: a stop request ends the line being edited as end
// of input, and after Ctrl-Z and fg, or a resize, the prompt and the line are drawn again.
// While a line is being edited the worker's error lines come through the hand-over and are
// drawn above it. Text is UTF-8 whatever the locale; bytes that are not UTF-8 are kept as
// they are (shown as \U+DCxx while being edited).
class LineEditor : public ILineEditor {
public:
    // A line editor, or null where line editing does not apply: standard input or output is
    // not a terminal, TERM is unset or "dumb", or no UTF-8 locale exists. stopFd becoming
    // readable ends the line being edited.
    static std::unique_ptr<LineEditor> atTerminal(int stopFd, LineHandOver& handOver);

    // Takes ownership of ctype, a UTF-8 LC_CTYPE for libedit. Throws std::runtime_error when
    // libedit or the signal handlers cannot be set up.
    LineEditor(int stopFd, LineHandOver& handOver, locale_t ctype);
    ~LineEditor() override;

    LineEditor(const LineEditor&) = delete;
    LineEditor& operator=(const LineEditor&) = delete;
    LineEditor(LineEditor&&) = delete;
    LineEditor& operator=(LineEditor&&) = delete;

    std::istream& input() override;
    std::ostream& output() override;
    void expect(Field next) override;
    void remember(const std::string& message) override;
    [[nodiscard]] int readError() const override { return failedRead; }

private:
    // Standard input as edited lines.
    class Lines : public std::streambuf {
    public:
        explicit Lines(LineEditor& editor) : editor(editor) {}

    protected:
        int_type underflow() override;

    private:
        LineEditor& editor;
        std::string line;
        bool ended = false;
    };

    // Standard output, held back until the next read: its last unfinished line is the prompt.
    class Prompts : public std::streambuf {
    public:
        std::string text;

    protected:
        int_type overflow(int_type character) override;
        std::streamsize xsputn(const char* chars, std::streamsize count) override;
        int sync() override;
    };

    struct EditLineEnd {
        void operator()(EditLine* edit) const { el_end(edit); }
    };
    struct HistoryEnd {
        void operator()(HistoryW* history) const { history_wend(history); }
    };
    struct LocaleFree {
        void operator()(locale_t ctype) const { freelocale(ctype); }
    };

    static LineEditor& of(EditLine* edit);
    static int readChar(EditLine* edit, wchar_t* character);
    static wchar_t* promptOf(EditLine* edit);
    static unsigned char completeKey(EditLine* edit, int key);
    static unsigned char endOrDeleteKey(EditLine* edit, int key);

    bool readLine(std::string& line);
    int nextChar(wchar_t* character);
    bool waitForInput(bool charReady);
    void readInput();
    void onEvents();
    void redraw(std::size_t rowsUp);
    void showAbove(const std::vector<std::string>& shown);
    void finishEditing(bool inEditor);
    [[nodiscard]] EditLayout promptLayout() const;
    [[nodiscard]] std::size_t cursorRow() const;
    [[nodiscard]] std::size_t lastRow() const;
    unsigned char complete();
    unsigned char endOrDelete();

    int stopFd;
    LineHandOver& handOver;
    std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFree> ctype;
    std::unique_ptr<HistoryW, HistoryEnd> messages;
    std::unique_ptr<HistoryW, HistoryEnd> noHistory;
    std::unique_ptr<EditLine, EditLineEnd> el;
    RedrawSignals signals;

    Field field = Field::message;
    std::wstring prompt;
    std::string bytes; // read from the terminal, not yet handed to libedit
    std::size_t used = 0;
    bool editing = false;
    bool stopping = false;
    bool movedToEnd = false;
    bool inputEnded = false;
    int failedRead = 0;
    int tabsInARow = 0;
    termios rawModes{};
    bool rawKnown = false;

    Lines lines{*this};
    Prompts prompts;
    std::istream in{&lines};
    std::ostream out{&prompts};
};
