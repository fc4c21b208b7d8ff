/*
 * Turns outside text into printable lines and delivers them. A server notice enters through
 * fromServer, which trims it and passes it to tell; tell escapes the line, puts the prefix before
 * it and hands it to the news channel, or to standard error when there is none.
 */
#include "savers/postgresql/Notices.h"

#include "kit/SystemIo.h"
#include "kit/Utf8.h"

#include <array>
#include <cstdio>
#include <string>

namespace savers::postgresql {

namespace {

const unsigned char spaceByte = 0x20;
const unsigned char deleteByte = 0x7f;
// U+0080 to U+009F, the C1 controls, take two bytes: 0xc2 then 0x80 to 0x9f.
const unsigned char c1Lead = 0xc2;
const unsigned char c1Last = 0x9f;

std::string hex(const char* format, unsigned value)
{
    std::array<char, sizeof "\\u0000"> text{};
    std::snprintf(text.data(), text.size(), format, value);
    return text.data();
}

} // namespace

std::string escaped(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = Utf8::validLength(text, at);
        // Not UTF-8, or a control: each byte shown by its number.
        if (length == 0 || (length == 1 && (byte < spaceByte || byte == deleteByte))) {
            shown += hex("\\x%02x", byte);
            ++at;
        } else if (length == 1 && byte == '\\') {
            // Doubled, so that a backslash typed in the text cannot pass for the start of an
            // escape written here.
            shown += "\\\\";
            ++at;
        } else if (length == 2 && byte == c1Lead &&
                   static_cast<unsigned char>(text[at + 1]) <= c1Last) {
            shown += hex("\\u%04x", static_cast<unsigned char>(text[at + 1]));
            at += 2;
        } else {
            shown.append(text.substr(at, length));
            at += length;
        }
    }
    return shown;
}

void NoticeSink::tell(const std::string& line) const
{
    const std::string shown = prefix + escaped(line);
    if (news != nullptr) {
        news->Tell(shown);
        return;
    }
    kit::writeErrorLine(shown);
}

void NoticeSink::fromServer(void* sink, const char* message)
{
    std::string text = message != nullptr ? message : "";
    // A newline left at the end would be shown as \x0a; those inside the text still are.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    static_cast<const NoticeSink*>(sink)->tell("the server says: " + text);
}

} // namespace savers::postgresql
