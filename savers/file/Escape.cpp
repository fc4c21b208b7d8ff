#include "Escape.h"

#include <array>
#include <cstddef>

namespace {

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

unsigned char byteAt(const std::string& text, std::size_t at)
{
    return static_cast<unsigned char>(text[at]);
}

// The length of the valid UTF-8 sequence of two or more bytes that starts at "at", or 0.
std::size_t sequenceLength(const std::string& text, std::size_t at)
{
    const unsigned char lead = byteAt(text, at);
    for (const LeadRange& range : leadRanges) {
        if (lead < range.first || lead > range.last) {
            continue;
        }
        if (text.size() - at < range.length) {
            return 0;
        }
        const unsigned char second = byteAt(text, at + 1);
        if (second < range.secondFirst || second > range.secondLast) {
            return 0;
        }
        for (std::size_t next = 2; next < range.length; ++next) {
            const unsigned char byte = byteAt(text, at + next);
            if (byte < 0x80 || byte > 0xbf) {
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
    out += digits[byte >> 4U];
    out += digits[byte & 0x0fU];
}

} // namespace

std::string escapeText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char byte = byteAt(text, at);
        if (byte == '\\') {
            out += "\\\\";
            ++at;
        } else if (byte < 0x20 || byte == 0x7f) {
            appendHex(out, byte);
            ++at;
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
            ++at;
        } else {
            const std::size_t length = sequenceLength(text, at);
            // U+0080 to U+009F are C2 80 to C2 9F.
            const bool c1 = length == 2 && byte == 0xc2 && byteAt(text, at + 1) < 0xa0;
            if (length == 0 || c1) {
                appendHex(out, byte);
                ++at;
            } else {
                out.append(text, at, length);
                at += length;
            }
        }
    }
    return out;
}
