#pragma once

#include <istream>
#include <ostream>
#include <string>

// A line editor at the terminal, seen by the dialogue: its streams replace standard input
// and output, and the dialogue says which line it asks for, so that the editor offers the
// right help (history for messages, the importance names for Tab).
class ILineEditor {
public:
    enum class Field { message, importance };

    ILineEditor() = default;
    ILineEditor(const ILineEditor&) = delete;
    ILineEditor& operator=(const ILineEditor&) = delete;
    ILineEditor(ILineEditor&&) = delete;
    ILineEditor& operator=(ILineEditor&&) = delete;
    virtual ~ILineEditor() = default;

    // Lines as typed, each ended by a newline; end of input at Ctrl-D on an empty line, at
    // a stop request, or when the terminal cannot be read.
    virtual std::istream& input() = 0;
    // Text written here up to the next read is shown before it; an unfinished last line is
    // that read's prompt.
    virtual std::ostream& output() = 0;
    // The errno of a read of the terminal that failed, 0 while none has.
    [[nodiscard]] virtual int readError() const = 0;
    // The next line read answers this field's prompt.
    virtual void expect(Field field) = 0;
    // A message taken by the dialogue, for recall with Up at later message prompts.
    virtual void remember(const std::string& message) = 0;
};
