#include "Escape.h"

#include <array>
#include <cstddef>

namespace {

const unsigned char firstPrintable = 0x20;
const unsigned char del = 0x7f;
const unsigned char firstNonAscii = 0x80;
const unsigned char continuationFirst = 0x80;
const unsigned char continuationLast = 0xbf;
// U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
const unsigned char c1Lead = 0xc2;
const unsigned char c1End = 0xa0;
const unsigned int hexDigitBits = 4;
const unsigned int lowHexDigit = 0x0f;

struct LeadRange {
    unsigned char first;
    unsigned char last;
    // The second byte has a narrower range than later ones: it is what rules out overlong
    // forms, surrogates and code points past U+10FFFF.
    unsigned char secondFirst;
    unsigned char secondLast;
    std::size_t length;
};

// The well-formed sequences of the Unicode standard (table 3-7), by lead byte.
const std::array<LeadRange, 8> leadRanges{{
    {0xc2, 0xdf, 0x80, 0xbf, 2},
    {0xe0, 0xe0, 0xa0, 0xbf, 3},
    {0xe1, 0xec, 0x80, 0xbf, 3},
    {0xed, 0xed, 0x80, 0x9f, 3},
    {0xee, 0xef, 0x80, 0xbf, 3},
    {0xf0, 0xf0, 0x90, 0xbf, 4},
    {0xf1, 0xf3, 0x80, 0xbf, 4},
    {0xf4, 0xf4, 0x80, 0x8f, 4},
}};

unsigned char byteAt(const std::string& text, std::size_t index)
{
    return static_cast<unsigned char>(text[index]);
}

// The length of the valid UTF-8 sequence of two or more bytes that starts at start, or 0.
std::size_t sequenceLength(const std::string& text, std::size_t start)
{
    const unsigned char lead = byteAt(text, start);
    for (const LeadRange& range : leadRanges) {
        if (lead < range.first || lead > range.last) {
            continue;
        }
        if (text.size() - start < range.length) {
            return 0;
        }
        const unsigned char second = byteAt(text, start + 1);
        if (second < range.secondFirst || second > range.secondLast) {
            return 0;
        }
        for (std::size_t next = 2; next < range.length; ++next) {
            const unsigned char byte = byteAt(text, start + next);
            if (byte < continuationFirst || byte > continuationLast) {
                return 0;
            }
        }
        return range.length;
    }
    return 0;
}

void appendHex(std::string& out, unsigned char byte)
{
    const char* const digits = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> hexDigitBits];
    out += digits[byte & lowHexDigit];
}

} // namespace

std::string escapeText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        const unsigned char byte = byteAt(text, index);
        if (byte == '\\') {
            out += "\\\\";
            ++index;
        } else if (byte < firstPrintable || byte == del) {
            appendHex(out, byte);
            ++index;
        } else if (byte < firstNonAscii) {
            out += static_cast<char>(byte);
            ++index;
        } else {
            const std::size_t length = sequenceLength(text, index);
            const bool control = byte == c1Lead && length == 2 && byteAt(text, index + 1) < c1End;
            if (length == 0 || control) {
                // Byte by byte: a C1 control's second byte is then on its own, and invalid.
                appendHex(out, byte);
                ++index;
            } else {
                out.append(text, index, length);
                index += length;
            }
        }
    }
    return out;
}
