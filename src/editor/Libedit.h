#pragma once

#include <histedit.h>

#include <clocale>
#include <memory>
#include <string>
#include <type_traits>

namespace app {

// libedit set up for the program: keys as in a shell's emacs mode, a history of the lines
// given to remember(), the prompt, and its own signal handling off. Keys that need the
// program (Tab, Ctrl-D) and the reading of characters go to the Client. Text is UTF-8
// whatever the locale: libedit works in the LC_CTYPE handed over, on this thread only.
class Libedit {
public:
    class Client {
    public:
        Client() = default;
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;
        Client(Client&&) = delete;
        Client& operator=(Client&&) = delete;
        virtual ~Client() = default;

        // The next character typed, as libedit's read function: 1, or 0 for the end.
        virtual int nextChar(wchar_t* character) = 0;
        // The keys' actions, returning libedit's CC_ codes.
        virtual unsigned char complete() = 0;
        virtual unsigned char endOrDelete() = 0;
    };

    // Takes ownership of ctype, a UTF-8 LC_CTYPE. Records the terminal's settings, which
    // the destructor puts back. Throws std::runtime_error when libedit cannot be set up.
    Libedit(Client& client, locale_t ctype);
    ~Libedit();

    Libedit(const Libedit&) = delete;
    Libedit& operator=(const Libedit&) = delete;
    Libedit(Libedit&&) = delete;
    Libedit& operator=(Libedit&&) = delete;

    // Edits one line after the prompt, with Up and Down through the history or not; false
    // at the end of input. The line comes without its newline.
    bool read(const std::wstring& prompt, bool history, std::wstring& line);
    void remember(const std::wstring& line);

    [[nodiscard]] EditLine* handle() const { return el.get(); }
    [[nodiscard]] const std::wstring& prompt() const { return promptText; }

private:
    struct EditLineEnd {
        void operator()(EditLine* edit) const { el_end(edit); }
    };
    struct HistoryEnd {
        void operator()(HistoryW* history) const { history_wend(history); }
    };
    struct LocaleFree {
        void operator()(locale_t ctype) const { freelocale(ctype); }
    };

    // Makes libedit's calls on this thread use the given LC_CTYPE, and nothing else in the
    // process: libedit drops or mangles text that the locale cannot encode.
    class CtypeScope {
    public:
        explicit CtypeScope(locale_t ctype) : previous(uselocale(ctype)) {}
        ~CtypeScope() { uselocale(previous); }

        CtypeScope(const CtypeScope&) = delete;
        CtypeScope& operator=(const CtypeScope&) = delete;
        CtypeScope(CtypeScope&&) = delete;
        CtypeScope& operator=(CtypeScope&&) = delete;

    private:
        locale_t previous;
    };

    static Libedit& of(EditLine* edit);
    static int readChar(EditLine* edit, wchar_t* character);
    static wchar_t* promptOf(EditLine* edit);
    static unsigned char completeKey(EditLine* edit, int key);
    static unsigned char endOrDeleteKey(EditLine* edit, int key);
    void bindKeys();

    Client& client;
    std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFree> ctype;
    std::unique_ptr<HistoryW, HistoryEnd> lines;
    std::unique_ptr<HistoryW, HistoryEnd> noHistory;
    std::unique_ptr<EditLine, EditLineEnd> el;
    std::wstring promptText;
};

} // namespace app
