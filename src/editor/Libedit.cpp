#include "src/editor/Libedit.h"

#include "src/signals/TerminalModes.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace app {

namespace {

const int historySize = 1000;

} // namespace

Libedit::Libedit(Client& client, locale_t ctypeToOwn)
    : client(client), ctype(ctypeToOwn), lines(history_winit()), noHistory(history_winit())
{
    const CtypeScope scope(ctype.get());
    if (!lines || !noHistory) {
        throw std::runtime_error("cannot set up line editing");
    }
    HistEventW event{};
    history_w(lines.get(), &event, H_SETSIZE, historySize);
    history_w(lines.get(), &event, H_SETUNIQUE, 1);
    terminalModes::save(STDIN_FILENO);
    el.reset(el_init("app", stdin, stdout, stderr));
    if (!el) {
        throw std::runtime_error("cannot set up line editing");
    }
    EditLine* const edit = el.get();
    el_wset(edit, EL_CLIENTDATA, this);
    el_wset(edit, EL_EDITOR, L"emacs");
    // Enter and Ctrl-J come as typed, as they do for a shell: a quoted one (Ctrl-V) is text
    // and must stay the key that was pressed.
    el_wset(edit, EL_SETTY, L"-d", L"-icrnl", L"-inlcr", nullptr);
    el_wset(edit, EL_SIGNAL, 0); // the program handles its signals itself
    el_wset(edit, EL_PROMPT, &Libedit::promptOf);
    el_wset(edit, EL_GETCFN, &Libedit::readChar);
    bindKeys();
}

Libedit::~Libedit()
{
    {
        const CtypeScope scope(ctype.get());
        // libedit would put its settings back with TCSAFLUSH, dropping what was typed ahead
        // for the shell: put them back here, keeping the input.
        el_wset(el.get(), EL_EDITMODE, 0);
        el.reset();
    }
    terminalModes::restore();
    terminalModes::forget();
}

void Libedit::bindKeys()
{
    EditLine* const edit = el.get();
    el_wset(edit, EL_ADDFN, L"app-complete", L"Complete a word, or insert a tab",
            &Libedit::completeKey);
    el_wset(edit, EL_ADDFN, L"app-end-or-delete", L"End of input on an empty line",
            &Libedit::endOrDeleteKey);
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

bool Libedit::read(const std::wstring& prompt, bool history, std::wstring& line)
{
    promptText = prompt;
    el_wset(el.get(), EL_HIST, history_w, history ? lines.get() : noHistory.get());
    int count = 0;
    const wchar_t* got = nullptr;
    {
        const CtypeScope scope(ctype.get());
        got = el_wgets(el.get(), &count);
    }
    if (got == nullptr || count <= 0) {
        return false;
    }
    line.assign(got, static_cast<std::size_t>(count));
    if (!line.empty() && line.back() == L'\n') {
        line.pop_back();
    }
    return true;
}

void Libedit::remember(const std::wstring& line)
{
    HistEventW event{};
    history_w(lines.get(), &event, H_ENTER, line.c_str());
}

Libedit& Libedit::of(EditLine* edit)
{
    void* self = nullptr;
    el_wget(edit, EL_CLIENTDATA, &self);
    return *static_cast<Libedit*>(self);
}

int Libedit::readChar(EditLine* edit, wchar_t* character)
{
    return of(edit).client.nextChar(character);
}

wchar_t* Libedit::promptOf(EditLine* edit)
{
    return of(edit).promptText.data();
}

unsigned char Libedit::completeKey(EditLine* edit, int /*key*/)
{
    return of(edit).client.complete();
}

unsigned char Libedit::endOrDeleteKey(EditLine* edit, int /*key*/)
{
    return of(edit).client.endOrDelete();
}

} // namespace app
