/*
 * Prepares text for C interfaces and error lines. cString refuses a NUL and lets quoted show where
 * it was; escaped walks the text by Utf8::validLength, copies whole characters and has hex spell
 * out the rest.
 */
#include "kit/CString.h"

#include "kit/Utf8.h"

#include <array>
#include <cstdio>
#include <stdexcept>

namespace kit {

namespace {

const unsigned char firstPrintable = 0x20;
const unsigned char deleteCharacter = 0x7f;
// U+0080 to U+009F, the C1 controls, are 0xC2 then 0x80 to 0x9F.
const unsigned char c1Lead = 0xc2;
const unsigned char c1Last = 0x9f;
// Room for "\\u009f" and its terminating null.
const std::size_t escapeRoom = 8;

std::string hex(const char* format, unsigned int value)
{
    std::array<char, escapeRoom> text{};
    std::snprintf(text.data(), text.size(), format, value);
    return text.data();
}

} // namespace

std::string escaped(const std::string& text)
{
    std::string shown;
    shown.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto lead = static_cast<unsigned char>(text[offset]);
        const std::size_t length = Utf8::validLength(text, offset);
        // A length of 0 means no valid sequence starts here. Just this one byte is escaped, so a
        // good character right after a bad byte is still kept.
        if (length == 0 || lead < firstPrintable || lead == deleteCharacter) {
            shown += hex("\\x%02x", lead);
            ++offset;
        } else if (lead == c1Lead && static_cast<unsigned char>(text[offset + 1]) <= c1Last) {
            shown += hex("\\u%04x", static_cast<unsigned char>(text[offset + 1]));
            offset += length;
        } else {
            shown.append(text, offset, length);
            offset += length;
        }
    }
    return shown;
}

std::string quoted(const std::string& text)
{
    std::string shown = "\"";
    for (const char letter : text) {
        if (letter == '\0') {
            shown += "\\x00";
        } else {
            shown += letter;
        }
    }
    return shown + "\"";
}

const char* cString(const std::string& text, const std::string& what)
{
    if (text.find('\0') != std::string::npos) {
        throw std::runtime_error(what + " " + quoted(text) + " holds a NUL byte (\\x00)");
    }
    // Points into text itself, so it must not be used after text changes or is destroyed.
    return text.c_str();
}

} // namespace kit
