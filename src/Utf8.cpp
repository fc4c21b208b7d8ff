/*
 * Converts between UTF-8 and wide characters with one table of sequence forms serving both
 * directions. Decoding picks a form by the lead byte, gathers the payload bits and then checks the
 * value; encoding picks the form by the value. An invalid byte travels as a reserved surrogate,
 * which decoding rejects as real input, so the two can't be confused.
 */
#include "Utf8.h"

#include <array>

namespace {

const unsigned int continuationBits = 6;
const unsigned int continuationMask = 0x3FU;
const unsigned int continuationTag = 0x80U;
const unsigned int continuationTagMask = 0xC0U;
const char32_t maxCodePoint = 0x10FFFF;
const char32_t surrogateFirst = 0xD800;
const char32_t surrogateLast = 0xDFFF;
// Where an invalid byte b is kept: escapeBase + b, for b from 0x80 to 0xFF.
const char32_t escapeBase = 0xDC00;
const char32_t escapeFirst = 0xDC80;
const char32_t escapeLast = 0xDCFF;

// A sequence's lead byte: tag under mask, how many bytes follow, the least code point it may
// carry (anything less is an overlong form).
struct Lead {
    unsigned int mask;
    unsigned int tag;
    std::size_t follow;
    char32_t least;
};
// Ordered by rising least value, which narrow() relies on. Lead byte 0xC3 masked with 0xE0 gives
// 0xC0, so it takes the second row and one byte follows.
const std::array<Lead, 4> leads = {{{0x80U, 0x00U, 0, 0},
                                    {0xE0U, 0xC0U, 1, 0x80},
                                    {0xF0U, 0xE0U, 2, 0x800},
                                    {0xF8U, 0xF0U, 3, 0x10000}}};

} // namespace

// offset must be below text.size(): at the very end the string's terminating null would be decoded
// as a character.
bool Utf8::decode(const std::string& text, std::size_t& offset, bool complete, wchar_t& character)
{
    const auto lead = static_cast<unsigned char>(text[offset]);
    const Lead* form = nullptr;
    for (const Lead& candidate : leads) {
        if ((lead & candidate.mask) == candidate.tag) {
            form = &candidate;
            break;
        }
    }
    bool valid = form != nullptr;
    // Bits outside the mask are payload. For C3 A9, 0xC3 leaves 3, then 3 shifted by six bits
    // joined with 0x29 gives U+00E9.
    char32_t value = valid ? (lead & ~form->mask) : 0;
    for (std::size_t i = 1; valid && i <= form->follow; ++i) {
        if (offset + i >= text.size()) {
            if (!complete) {
                return false;
            }
            valid = false;
            break;
        }
        const auto next = static_cast<unsigned char>(text[offset + i]);
        valid = (next & continuationTagMask) == continuationTag;
        value = (value << continuationBits) | (next & continuationMask);
    }
    // The bit pattern alone isn't enough: C0 80 yields 0, below the least 0x80, and is refused as
    // overlong.
    valid = valid && value >= form->least && value <= maxCodePoint &&
            (value < surrogateFirst || value > surrogateLast);
    // Only the lead byte is consumed, so decoding resumes at the very next byte and a valid
    // character there isn't lost.
    if (!valid) {
        character = static_cast<wchar_t>(escapeBase + lead);
        ++offset;
        return true;
    }
    character = static_cast<wchar_t>(value);
    offset += form->follow + 1;
    return true;
}

std::wstring Utf8::widen(const std::string& text)
{
    std::wstring wide;
    wchar_t character = 0;
    // With complete true decode never returns false, so the loop ends only at the end of the text.
    for (std::size_t at = 0; at < text.size() && decode(text, at, true, character);) {
        wide += character;
    }
    return wide;
}

std::string Utf8::narrow(const std::wstring& wide)
{
    std::string text;
    for (const wchar_t character : wide) {
        const auto value = static_cast<char32_t>(character);
        // U+DCFF goes back to the single byte 0xFF.
        if (value >= escapeFirst && value <= escapeLast) {
            text += static_cast<char>(value - escapeBase);
            continue;
        }
        // The longest form whose least code point value reaches.
        std::size_t form = 0;
        // U+20AC passes 0x80 and 0x800 but not 0x10000, so it takes the form with two following
        // bytes.
        while (form + 1 < leads.size() && value >= leads[form + 1].least) {
            ++form;
        }
        const std::size_t follow = leads[form].follow;
        // The top bits go into the lead byte, then six at a time, highest first: U+20AC becomes E2
        // 82 AC.
        text += static_cast<char>(leads[form].tag | (value >> (continuationBits * follow)));
        for (std::size_t i = follow; i > 0; --i) {
            text += static_cast<char>(continuationTag |
                                      ((value >> (continuationBits * (i - 1))) & continuationMask));
        }
    }
    return text;
}
