#include "src/console/ErrorOutput.h"

#include "kit/SystemIo.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace app {

namespace {

const char* const clearRow = "\r\033[K";
// The width assumed when standard error does not say.
const std::size_t defaultColumns = 80;
const std::size_t tabStop = 8;
// Room for the longest escape, "\\u" and eight hex digits, and its terminating null.
const std::size_t escapeSize = 16;
// Bytes below this value are a character of their own in every character set taken here.
const unsigned int asciiEnd = 0x80;

std::string pendingNotice(std::size_t left)
{
    return "Saving pending messages: " + std::to_string(left) + " left";
}

std::size_t terminalColumns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return defaultColumns;
}

locale_t environmentCharacters()
{
    locale_t chosen = newlocale(LC_CTYPE_MASK, "", nullptr);
    // An environment that names no locale gives plain ASCII, which knows no width of any
    // character beyond it; a terminal today is far more likely to take UTF-8.
    if (chosen != nullptr && std::strcmp(nl_langinfo_l(CODESET, chosen), "ANSI_X3.4-1968") == 0) {
        freelocale(chosen);
        chosen = nullptr;
    }
    if (chosen == nullptr) {
        chosen = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    }
    return chosen;
}

std::string escaped(const char* format, unsigned int value)
{
    std::array<char, escapeSize> text{};
    std::snprintf(text.data(), text.size(), format, value);
    return text.data();
}

// Counts the rows a run of characters takes, as a terminal wraps them.
class RowCounter {
public:
    explicit RowCounter(std::size_t columns) : columns(std::max<std::size_t>(columns, 1)) {}

    void add(std::size_t width)
    {
        if (column + width > columns) {
            ++rows;
            column = 0;
        }
        column += width;
    }
    void tab()
    {
        if (column < columns) {
            column = std::min((column / tabStop + 1) * tabStop, columns - 1);
        }
    }
    [[nodiscard]] std::size_t count() const { return rows; }

private:
    std::size_t columns;
    std::size_t column = 0;
    std::size_t rows = 1;
};

// Inserts rows for the text above the cursor's row and puts the cursor back where it was:
// index down and back up so a row exists below even at the screen's foot, save the cursor,
// insert the rows, write, restore, and step down past the inserted rows.
std::string insertedAbove(const ErrorOutput::Shown& shown)
{
    std::string rowsDown;
    std::string rowsUp;
    for (std::size_t i = 0; i < shown.rows; ++i) {
        rowsDown += "\033D";
        rowsUp += "\033M";
    }
    return rowsDown + rowsUp + "\0337\033[" + std::to_string(shown.rows) + "L\r" + shown.text +
           "\0338" + rowsDown;
}

} // namespace

ErrorOutput::Target ErrorOutput::ofStandardError()
{
    if (isatty(STDERR_FILENO) != 1) {
        return Target::plain;
    }
    const char* type = std::getenv("TERM"); // NOLINT(concurrency-mt-unsafe): no thread yet
    const bool vt100 = type != nullptr && *type != '\0' && std::strcmp(type, "dumb") != 0;
    return vt100 ? Target::vt100 : Target::terminal;
}

ErrorOutput::ErrorOutput(Target target, LineHandOver* handOver) : target(target), handOver(handOver)
{
    if (target != Target::plain) {
        characters = environmentCharacters();
    }
}

ErrorOutput::~ErrorOutput()
{
    if (characters != nullptr) {
        freelocale(characters);
    }
}

ErrorOutput::Shown ErrorOutput::shown(const std::string& text, std::size_t columns) const
{
    // This thread's own locale for the character functions, not the whole process's.
    const locale_t previous = characters != nullptr ? uselocale(characters) : nullptr;
    Shown result{"", 1};
    RowCounter rows(columns);
    std::mbstate_t state{};
    std::size_t offset = 0;
    while (offset < text.size()) {
        wchar_t character = 0;
        const char* const rest = text.data() + offset;
        const std::size_t restSize = text.size() - offset;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the conversion state is this call's own
        const std::size_t length = std::mbrtowc(&character, rest, restSize, &state);
        if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2)) {
            // Not a character: show the byte's value.
            result.text += escaped("\\x%02x", static_cast<unsigned char>(text[offset]));
            rows.add(4);
            state = std::mbstate_t{};
            ++offset;
            continue;
        }
        const std::size_t used = std::max<std::size_t>(length, 1); // a null byte is one byte
        const int width =
            std::iswcntrl(static_cast<wint_t>(character)) != 0 ? -1 : wcwidth(character);
        if (character == L'\t') {
            result.text += '\t';
            rows.tab();
        } else if (width < 0) {
            const auto value = static_cast<unsigned int>(static_cast<wint_t>(character));
            const std::string code =
                value < asciiEnd ? escaped("\\x%02x", value) : escaped("\\u%04x", value);
            result.text += code;
            rows.add(code.size());
        } else {
            result.text.append(text, offset, used);
            rows.add(static_cast<std::size_t>(width));
        }
        offset += used;
    }
    if (previous != nullptr) {
        uselocale(previous);
    }
    result.rows = rows.count();
    return result;
}

void ErrorOutput::line(const std::string& text) const
{
    if (target == Target::plain) {
        kit::writeErrorLine(text);
        return;
    }
    if (target == Target::terminal) {
        std::string lines;
        for (std::size_t start = 0;;) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            lines += shown(text.substr(start, end - start), terminalColumns()).text + '\n';
            if (end == text.size()) {
                break;
            }
            start = end + 1;
        }
        kit::writeAll(STDERR_FILENO, lines);
        return;
    }
    const Shown escaped = shown(text, terminalColumns());
    // While a line is being edited the main thread draws the line above it.
    if (handOver != nullptr && handOver->offer(escaped.text)) {
        return;
    }
    kit::writeAll(STDERR_FILENO, insertedAbove(escaped));
}

void ErrorOutput::pending(std::size_t left)
{
    if (target != Target::vt100 || (left == 0 && !countShown)) {
        return;
    }
    countShown = left > 0;
    kit::writeAll(STDERR_FILENO, clearRow + (countShown ? pendingNotice(left) : std::string()));
}

} // namespace app
