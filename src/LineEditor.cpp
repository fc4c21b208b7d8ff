#include "LineEditor.h"

#include "ISaver.h"
#include "SystemIo.h"
#include "TerminalModes.h"
#include "Utf8.h"

#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <stdexcept>
#include <string>

namespace {

const wchar_t ctrlE = 5; // libedit's emacs binding: move to the end of the line
const int historySize = 1000;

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

bool startsWithIgnoringCase(const std::wstring& word, const std::wstring& prefix)
{
    if (prefix.size() > word.size()) {
        return false;
    }
    return std::equal(prefix.begin(), prefix.end(), word.begin(), [](wchar_t left, wchar_t right) {
        return std::towlower(static_cast<wint_t>(left)) ==
               std::towlower(static_cast<wint_t>(right));
    });
}

locale_t utf8Ctype()
{
    locale_t fromEnvironment = newlocale(LC_CTYPE_MASK, "", nullptr);
    if (fromEnvironment != nullptr &&
        std::strcmp(nl_langinfo_l(CODESET, fromEnvironment), "UTF-8") == 0) {
        return fromEnvironment;
    }
    if (fromEnvironment != nullptr) {
        freelocale(fromEnvironment);
    }
    return newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
}

} // namespace

std::unique_ptr<LineEditor> LineEditor::atTerminal(int stopFd, LineHandOver& handOver)
{
    if (isatty(STDIN_FILENO) != 1 || isatty(STDOUT_FILENO) != 1) {
        return nullptr;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any other thread starts
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) {
        return nullptr;
    }
    locale_t ctype = utf8Ctype();
    if (ctype == nullptr) {
        return nullptr;
    }
    return std::make_unique<LineEditor>(stopFd, handOver, ctype);
}

LineEditor::LineEditor(int stopFd, LineHandOver& handOver, locale_t ctypeToOwn)
    : stopFd(stopFd), handOver(handOver), ctype(ctypeToOwn), messages(history_winit()),
      noHistory(history_winit())
{
    const CtypeScope scope(ctype.get());
    if (!messages || !noHistory) {
        throw std::runtime_error("cannot set up line editing");
    }
    HistEventW event{};
    history_w(messages.get(), &event, H_SETSIZE, historySize);
    history_w(messages.get(), &event, H_SETUNIQUE, 1);
    TerminalModes::save(STDIN_FILENO);
    el.reset(el_init("app", stdin, stdout, stderr));
    if (!el) {
        throw std::runtime_error("cannot set up line editing");
    }
    EditLine* const edit = el.get();
    el_wset(edit, EL_CLIENTDATA, this);
    el_wset(edit, EL_EDITOR, L"emacs");
    el_wset(edit, EL_SIGNAL, 0); // the program handles its signals itself
    el_wset(edit, EL_PROMPT, &LineEditor::promptOf);
    el_wset(edit, EL_GETCFN, &LineEditor::readChar);
    el_wset(edit, EL_ADDFN, L"app-complete", L"Complete an importance, or insert a tab",
            &LineEditor::completeKey);
    el_wset(edit, EL_ADDFN, L"app-end-or-delete", L"End of input on an empty line",
            &LineEditor::endOrDeleteKey);
    el_wset(edit, EL_BIND, L"^I", L"app-complete", nullptr);
    el_wset(edit, EL_BIND, L"^D", L"app-end-or-delete", nullptr);
    // As in a shell: Ctrl-U and Ctrl-W cut back to the start of the line and of the word.
    el_wset(edit, EL_BIND, L"^U", L"vi-kill-line-prev", nullptr);
    el_wset(edit, EL_BIND, L"^W", L"ed-delete-prev-word", nullptr);
    for (const wchar_t* home : {L"\\e[H", L"\\eOH", L"\\e[1~", L"\\e[7~"}) {
        el_wset(edit, EL_BIND, home, L"ed-move-to-beg", nullptr);
    }
    for (const wchar_t* end : {L"\\e[F", L"\\eOF", L"\\e[4~", L"\\e[8~"}) {
        el_wset(edit, EL_BIND, end, L"ed-move-to-end", nullptr);
    }
    el_wset(edit, EL_BIND, L"\\e[3~", L"ed-delete-next-char", nullptr);
}

LineEditor::~LineEditor()
{
    {
        const CtypeScope scope(ctype.get());
        // libedit would put its settings back with TCSAFLUSH, dropping what was typed ahead
        // for the shell: put them back here, keeping the input.
        el_wset(el.get(), EL_EDITMODE, 0);
        el.reset();
    }
    TerminalModes::restore();
    TerminalModes::forget();
}

std::istream& LineEditor::input()
{
    return in;
}

std::ostream& LineEditor::output()
{
    return out;
}

void LineEditor::expect(Field next)
{
    field = next;
}

void LineEditor::remember(const std::string& message)
{
    HistEventW event{};
    const std::wstring wide = Utf8::widen(message);
    history_w(messages.get(), &event, H_ENTER, wide.c_str());
}

LineEditor::Lines::int_type LineEditor::Lines::underflow()
{
    if (ended || !editor.readLine(line)) {
        ended = true;
        return traits_type::eof();
    }
    line += '\n';
    setg(line.data(), line.data(), line.data() + line.size());
    return traits_type::to_int_type(line[0]);
}

LineEditor::Prompts::int_type LineEditor::Prompts::overflow(int_type character)
{
    if (!traits_type::eq_int_type(character, traits_type::eof())) {
        text += traits_type::to_char_type(character);
    }
    return traits_type::not_eof(character);
}

std::streamsize LineEditor::Prompts::xsputn(const char* chars, std::streamsize count)
{
    text.append(chars, static_cast<std::size_t>(count));
    return count;
}

int LineEditor::Prompts::sync()
{
    const bool written = writeAll(STDOUT_FILENO, text);
    text.clear();
    return written ? 0 : -1;
}

LineEditor& LineEditor::of(EditLine* edit)
{
    void* editor = nullptr;
    el_wget(edit, EL_CLIENTDATA, &editor);
    return *static_cast<LineEditor*>(editor);
}

int LineEditor::readChar(EditLine* edit, wchar_t* character)
{
    return of(edit).nextChar(character);
}

wchar_t* LineEditor::promptOf(EditLine* edit)
{
    return of(edit).prompt.data();
}

unsigned char LineEditor::completeKey(EditLine* edit, int /*key*/)
{
    return of(edit).complete();
}

unsigned char LineEditor::endOrDeleteKey(EditLine* edit, int /*key*/)
{
    return of(edit).endOrDelete();
}

bool LineEditor::readLine(std::string& line)
{
    if (stopping || inputEnded) {
        return false;
    }
    // Whole lines written since the last read go out now; the rest is the prompt.
    const std::string::size_type lineEnd = prompts.text.rfind('\n');
    const std::size_t promptStart = lineEnd == std::string::npos ? 0 : lineEnd + 1;
    const bool written = writeAll(STDOUT_FILENO, prompts.text.substr(0, promptStart));
    prompt = Utf8::widen(prompts.text.substr(promptStart));
    prompts.text.clear();
    if (!written) {
        const int failedWrite = errno;
        out.setstate(std::ios::badbit); // the dialogue reports it as a failed prompt
        errno = failedWrite;
        return false;
    }
    el_wset(el.get(), EL_HIST, history_w,
            field == Field::message ? messages.get() : noHistory.get());
    handOver.startEditing();
    editing = true;
    movedToEnd = false;
    rawKnown = false;
    int count = 0;
    const wchar_t* got = nullptr;
    {
        const CtypeScope scope(ctype.get());
        got = el_wgets(el.get(), &count);
    }
    finishEditing(false);
    if (got == nullptr || count <= 0) {
        return false;
    }
    std::wstring wide(got, static_cast<std::size_t>(count));
    if (!wide.empty() && wide.back() == L'\n') {
        wide.pop_back();
    }
    line = Utf8::narrow(wide);
    return true;
}

int LineEditor::nextChar(wchar_t* character)
{
    if (!rawKnown) {
        // libedit has set its modes by now: they are put back after Ctrl-Z and fg.
        rawKnown = tcgetattr(STDIN_FILENO, &rawModes) == 0;
    }
    for (;;) {
        if (stopping) {
            if (!movedToEnd) {
                // The shell's next line must start below the whole edited line.
                movedToEnd = true;
                *character = ctrlE;
                return 1;
            }
            finishEditing(true);
            return 0;
        }
        std::size_t next = used;
        wchar_t decoded = 0;
        const bool ready = next < bytes.size() && Utf8::decode(bytes, next, inputEnded, decoded);
        if (waitForInput(ready)) {
            continue;
        }
        if (ready) {
            used = next;
            if (decoded == L'\r' || decoded == L'\n') {
                finishEditing(true);
            }
            if (decoded != L'\t') {
                tabsInARow = 0;
            }
            *character = decoded;
            return 1;
        }
        if (inputEnded && used == bytes.size()) {
            finishEditing(true);
            return 0;
        }
    }
}

// Waits for something to do, without waiting when a character is ready; true when a stop,
// a signal or error lines came, which go before the next character.
bool LineEditor::waitForInput(bool charReady)
{
    std::array<pollfd, 4> fds = {{{inputEnded || charReady ? -1 : STDIN_FILENO, POLLIN, 0},
                                  {stopFd, POLLIN, 0},
                                  {handOver.wakeFd(), POLLIN, 0},
                                  {signals.fd(), POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), charReady ? 0 : -1) < 0) {
        if (errno != EINTR) {
            failedRead = errno;
            inputEnded = true;
        }
        return true;
    }
    if (fds[1].revents != 0) {
        stopping = true;
        return true;
    }
    bool handled = false;
    if (fds[3].revents != 0) {
        onEvents();
        handled = true;
    }
    if (fds[2].revents != 0) {
        showAbove(handOver.take());
        handled = true;
    }
    if (fds[0].revents != 0) {
        readInput();
    }
    return handled;
}

void LineEditor::readInput()
{
    if (used == bytes.size()) {
        bytes.clear();
        used = 0;
    }
    // One byte at a time, as libedit itself reads: what follows the line that ends the
    // dialogue stays with the terminal, for the shell.
    char byte = 0;
    const ssize_t count = read(STDIN_FILENO, &byte, 1);
    if (count > 0) {
        bytes += byte;
    } else if (count == 0) {
        inputEnded = true;
    } else if (errno != EINTR && errno != EAGAIN) {
        failedRead = errno;
        inputEnded = true;
    }
}

void LineEditor::onEvents()
{
    const RedrawSignals::Events events = signals.take();
    if (events.continued) {
        // Back from Ctrl-Z: the shell has had the terminal, and a fresh line.
        if (rawKnown) {
            tcsetattr(STDIN_FILENO, TCSADRAIN, &rawModes);
        }
        redraw(0);
    }
    if (events.resized) {
        // Whether the terminal rewraps the rows already drawn depends on the terminal and on
        // how they were drawn: start from the higher of the rows the old and the new width
        // give, so that no copy of the line stays above it.
        const std::size_t rowsBefore = cursorRow();
        el_resize(el.get());
        redraw(std::max(rowsBefore, cursorRow()));
    }
}

// Draws the prompt and the line again, starting rowsUp rows above the cursor.
void LineEditor::redraw(std::size_t rowsUp)
{
    std::fflush(stdout);
    std::string moves = "\r";
    if (rowsUp > 0) {
        moves += "\033[" + std::to_string(rowsUp) + "A";
    }
    writeAll(STDOUT_FILENO, moves + "\033[J");
    el_wset(el.get(), EL_REFRESH);
}

void LineEditor::showAbove(const std::vector<std::string>& shown)
{
    if (shown.empty()) {
        return;
    }
    std::fflush(stdout);
    std::string moves = "\r";
    const std::size_t rowsUp = cursorRow();
    if (rowsUp > 0) {
        moves += "\033[" + std::to_string(rowsUp) + "A";
    }
    writeAll(STDOUT_FILENO, moves + "\033[J");
    std::string text;
    for (const std::string& line : shown) {
        text += line + '\n';
    }
    writeAll(STDERR_FILENO, text);
    el_wset(el.get(), EL_REFRESH);
}

// From here on the worker writes its lines itself; those handed over meanwhile are shown
// first, above the line while libedit still draws it, after it otherwise.
void LineEditor::finishEditing(bool inEditor)
{
    if (!editing) {
        return;
    }
    editing = false;
    handOver.stopEditing([this, inEditor](const std::vector<std::string>& left) {
        if (inEditor) {
            showAbove(left);
            return;
        }
        std::string text;
        for (const std::string& line : left) {
            text += line + '\n';
        }
        writeAll(STDERR_FILENO, text);
    });
}

EditLayout LineEditor::promptLayout() const
{
    int columns = 0;
    el_wget(el.get(), EL_GETTC, "co", &columns, nullptr);
    EditLayout layout(static_cast<std::size_t>(columns));
    layout.add(prompt.data(), prompt.data() + prompt.size());
    return layout;
}

std::size_t LineEditor::cursorRow() const
{
    EditLayout layout = promptLayout();
    const LineInfoW* line = el_wline(el.get());
    layout.add(line->buffer, line->cursor);
    return line->cursor < line->lastchar ? layout.rowOf(*line->cursor) : layout.row();
}

std::size_t LineEditor::lastRow() const
{
    EditLayout layout = promptLayout();
    const LineInfoW* line = el_wline(el.get());
    layout.add(line->buffer, line->lastchar);
    return layout.row();
}

unsigned char LineEditor::complete()
{
    ++tabsInARow;
    EditLine* const edit = el.get();
    if (field == Field::message) {
        el_winsertstr(edit, L"\t");
        return CC_REFRESH;
    }
    const LineInfoW* line = el_wline(edit);
    const std::wstring typed(line->buffer, line->cursor);
    std::vector<std::wstring> matches;
    for (const auto importance : {ISaver::ImportanceMessage::Low, ISaver::ImportanceMessage::Middle,
                                  ISaver::ImportanceMessage::High}) {
        const std::wstring word = Utf8::widen(ISaver::ImportanceMessageToString(importance));
        if (startsWithIgnoringCase(word, typed)) {
            matches.push_back(word);
        }
    }
    if (matches.size() == 1) {
        el_wdeletestr(edit, static_cast<int>(typed.size()));
        el_winsertstr(edit, matches.front().c_str());
        return CC_REFRESH;
    }
    if (matches.empty() || tabsInARow < 2) {
        return CC_ERROR;
    }
    // Tab Tab: the choices on the rows below, then the prompt and the line again.
    std::fflush(stdout);
    const std::size_t down = lastRow() - cursorRow();
    std::string text = down > 0 ? "\033[" + std::to_string(down) + "B" : std::string();
    text += "\r\n";
    for (const std::wstring& word : matches) {
        text += Utf8::narrow(word) + (&word == &matches.back() ? "\n" : "  ");
    }
    writeAll(STDOUT_FILENO, text);
    return CC_REDISPLAY;
}

unsigned char LineEditor::endOrDelete()
{
    EditLine* const edit = el.get();
    const LineInfoW* line = el_wline(edit);
    if (line->buffer == line->lastchar) {
        finishEditing(true);
        return CC_EOF;
    }
    if (line->cursor == line->lastchar) {
        return CC_ERROR;
    }
    el_cursor(edit, 1);
    el_wdeletestr(edit, 1);
    return CC_REFRESH;
}
