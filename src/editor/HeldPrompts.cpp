/*
 * Gathers what the stream is given in one string until it is taken or flushed. takeLines must come
 * before takeAll, which then yields just the unfinished last line.
 */
#include "src/editor/HeldPrompts.h"

#include "kit/SystemIo.h"

#include <unistd.h>

namespace app {

std::string HeldPrompts::takeLines()
{
    // Of "a\nb" this returns "a\n" and keeps "b"; without a newline it takes nothing.
    const std::string::size_type lineEnd = text.rfind('\n');
    const std::size_t end = lineEnd == std::string::npos ? 0 : lineEnd + 1;
    std::string lines = text.substr(0, end);
    text.erase(0, end);
    return lines;
}

std::string HeldPrompts::takeAll()
{
    std::string all;
    all.swap(text);
    return all;
}

HeldPrompts::int_type HeldPrompts::overflow(int_type character)
{
    if (!traits_type::eq_int_type(character, traits_type::eof())) {
        text += traits_type::to_char_type(character);
    }
    return traits_type::not_eof(character);
}

std::streamsize HeldPrompts::xsputn(const char* chars, std::streamsize count)
{
    text.append(chars, static_cast<std::size_t>(count));
    return count;
}

int HeldPrompts::sync()
{
    // Taken out before the write, so a failed write drops it.
    const bool written = kit::writeAll(STDOUT_FILENO, takeAll());
    return written ? 0 : -1;
}

} // namespace app
