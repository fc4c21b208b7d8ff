#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 as the Unicode standard defines it: the one decoder that the program and the savers
// share, whatever the locale.
namespace Utf8 {

enum class Form {
    Valid,      // a well-formed character
    Invalid,    // an ill-formed part, to be replaced or escaped
    Unfinished, // the text ends inside a sequence that may still turn out well-formed
};

struct Sequence {
    Form form;
    // Valid: the character's bytes. Invalid or Unfinished: the maximal ill-formed part, the
    // lead byte and the bytes after it that could still have belonged to it (at least 1).
    std::size_t length;
};

namespace detail {

// The well-formed sequences of two bytes and more (the standard's table 3-7), by lead byte.
// The second byte has a narrower range than later ones: it is what rules out overlong
// forms, surrogates and code points past U+10FFFF.
struct LeadRange {
    unsigned char first;
    unsigned char last;
    unsigned char secondFirst;
    unsigned char secondLast;
    std::size_t length;
};

constexpr unsigned char asciiEnd = 0x80;
constexpr unsigned char continuationFirst = 0x80;
constexpr unsigned char continuationLast = 0xbf;

constexpr std::array<LeadRange, 8> leadRanges{{
    {0xc2, 0xdf, 0x80, 0xbf, 2},
    {0xe0, 0xe0, 0xa0, 0xbf, 3},
    {0xe1, 0xec, 0x80, 0xbf, 3},
    {0xed, 0xed, 0x80, 0x9f, 3},
    {0xee, 0xef, 0x80, 0xbf, 3},
    {0xf0, 0xf0, 0x90, 0xbf, 4},
    {0xf1, 0xf3, 0x80, 0xbf, 4},
    {0xf4, 0xf4, 0x80, 0x8f, 4},
}};

} // namespace detail

// The length of the well-formed character at text[start], or 0 when there is none there
// (start < text.size()). Inline: the file saver's escape asks it for every character that
// is not plain ASCII.
inline std::size_t validLength(std::string_view text, std::size_t start)
{
    const auto lead = static_cast<unsigned char>(text[start]);
    if (lead < detail::asciiEnd) {
        return 1;
    }
    for (const detail::LeadRange& range : detail::leadRanges) {
        if (lead < range.first || lead > range.last) {
            continue;
        }
        if (text.size() - start < range.length) {
            return 0;
        }
        const auto second = static_cast<unsigned char>(text[start + 1]);
        if (second < range.secondFirst || second > range.secondLast) {
            return 0;
        }
        for (std::size_t index = 2; index < range.length; ++index) {
            const auto byte = static_cast<unsigned char>(text[start + index]);
            if (byte < detail::continuationFirst || byte > detail::continuationLast) {
                return 0;
            }
        }
        return range.length;
    }
    return 0;
}

// What the bytes at text[start] are (start < text.size()).
Sequence sequenceAt(std::string_view text, std::size_t start);

// True when all of text is well-formed UTF-8.
bool isValid(std::string_view text);

// Text as wide characters and back. A byte that does not start a well-formed sequence
// becomes U+DC00 plus the byte (in U+DC80 to U+DCFF, lone surrogates that no valid UTF-8
// yields), and narrow() gives that byte back: any bytes survive the round trip.

// Decodes the character starting at offset into `character` and moves offset past it.
// Returns false, changing nothing, when the text ends inside a sequence that more bytes may
// still complete (complete is false); at the end of complete text that counts as invalid.
bool decode(const std::string& text, std::size_t& offset, bool complete, wchar_t& character);
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& wide);

} // namespace Utf8
