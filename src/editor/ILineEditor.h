#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace app {

// A line editor at the terminal, seen by the dialogue: its output stream replaces standard
// output, and each line is asked for with the help its prompt wants.
class ILineEditor {
public:
    // What a prompt offers while its line is edited.
    struct Help {
        bool history = false;           // Up and Down recall the lines given to remember()
        std::vector<std::string> words; // Tab completes these, in any case; with none it is text
    };

    ILineEditor() = default;
    ILineEditor(const ILineEditor&) = delete;
    ILineEditor& operator=(const ILineEditor&) = delete;
    ILineEditor(ILineEditor&&) = delete;
    ILineEditor& operator=(ILineEditor&&) = delete;
    virtual ~ILineEditor() = default;

    // The next line as typed, a quoted line end (Ctrl-V Ctrl-J) included; false at the end
    // of input: Ctrl-D on an empty line, a stop request, or a terminal that cannot be read.
    // The end of input also ends input().
    virtual bool readLine(const Help& help, std::string& line) = 0;
    // Lines as typed, each ended by a newline, without help; its state tells whether the
    // input has ended.
    virtual std::istream& input() = 0;
    // Text written here up to the next read is shown before it; an unfinished last line is
    // that read's prompt.
    virtual std::ostream& output() = 0;
    // The errno of a read of the terminal that failed, 0 while none has.
    [[nodiscard]] virtual int readError() const = 0;
    // A line taken by the dialogue, for recall with Up at later prompts that have history.
    virtual void remember(const std::string& line) = 0;
};

} // namespace app
