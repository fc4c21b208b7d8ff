#include "src/editor/LineEditor.h"

#include "kit/SystemIo.h"
#include "kit/Utf8.h"

#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace app {

namespace {

const wchar_t ctrlE = 5; // libedit's emacs binding: move to the end of the line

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

LineEditor::LineEditor(int stopFd, LineHandOver& handOver, locale_t ctype)
    : handOver(handOver), keys({stopFd, signals.fd(), handOver.wakeFd()}), libedit(*this, ctype)
{
}

bool LineEditor::readLine(const Help& help, std::string& line)
{
    if (!edit(help, line)) {
        in.setstate(std::ios::eofbit | std::ios::failbit);
        return false;
    }
    return true;
}

void LineEditor::remember(const std::string& line)
{
    libedit.remember(Utf8::widen(line));
}

bool LineEditor::edit(const Help& help, std::string& line)
{
    if (givingUp || keys.ended()) {
        return false;
    }
    // From here on the worker's lines come to this thread, also while the lines written
    // since the last read go out: a terminal that takes no output (Ctrl-S) stalls only this
    // thread.
    handOver.startEditing();
    editing = true;
    const bool written = kit::writeAll(STDOUT_FILENO, prompts.takeLines());
    const std::wstring prompt = Utf8::widen(prompts.takeAll());
    if (!written) {
        const int failedWrite = errno;
        finishEditing(false);
        out.setstate(std::ios::badbit); // the dialogue reports it as a failed prompt
        errno = failedWrite;
        return false;
    }
    completion.offer(help.words);
    movedToEnd = false;
    rawKnown = false;
    std::wstring wide;
    const bool got = libedit.read(prompt, help.history, wide);
    // After libedit's own last write for the line, which may wait for the terminal.
    finishEditing(false);
    if (!got) {
        return false;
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
        if (givingUp) {
            if (!movedToEnd) {
                // The shell's next line must start below the whole edited line.
                movedToEnd = true;
                *character = ctrlE;
                return 1;
            }
            finishEditing(true);
            return 0;
        }
        wchar_t key = 0;
        switch (keys.next(key)) {
        case KeyReader::Event::key:
            if (key != L'\t') {
                completion.otherKey();
            }
            *character = key;
            return 1;
        case KeyReader::Event::stop:
        case KeyReader::Event::failed:
            givingUp = true;
            break;
        case KeyReader::Event::signals:
            onSignals();
            break;
        case KeyReader::Event::handedOver:
            screen.showAbove(handOver.take());
            break;
        case KeyReader::Event::ended:
            finishEditing(true);
            return 0;
        }
    }
}

void LineEditor::onSignals()
{
    const RedrawSignals::Events events = signals.take();
    if (events.continued) {
        // Back from Ctrl-Z: the shell has had the terminal, and a fresh line.
        if (rawKnown) {
            tcsetattr(STDIN_FILENO, TCSADRAIN, &rawModes);
        }
        screen.redraw();
    }
    if (events.resized) {
        screen.resized();
    }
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
            screen.showAbove(left);
        } else {
            writeLines(left);
        }
    });
}

unsigned char LineEditor::complete()
{
    return completion.tab(libedit.handle());
}

unsigned char LineEditor::endOrDelete()
{
    EditLine* const edit = libedit.handle();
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

} // namespace app
