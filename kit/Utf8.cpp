#include "kit/Utf8.h"

#include <algorithm>

namespace Utf8 {

namespace {

const unsigned int continuationBits = 6;
const unsigned int continuationMask = 0x3FU;
const unsigned int continuationTag = 0x80U;
// Where an invalid byte b is kept: escapeBase + b, for b from 0x80 to 0xFF.
const char32_t escapeBase = 0xDC00;
const char32_t escapeFirst = 0xDC80;
const char32_t escapeLast = 0xDCFF;

// A sequence's form by its length: the lead byte's tag, and the least code point it carries.
struct Encoding {
    unsigned int leadTag;
    unsigned int leadBits;
    char32_t least;
};
// Indexed by the sequence's length minus one; narrow()'s search needs the least values in
// ascending order.
const std::array<Encoding, 4> encodings = {
    {{0x00U, 0x7FU, 0}, {0xC0U, 0x1FU, 0x80}, {0xE0U, 0x0FU, 0x800}, {0xF0U, 0x07U, 0x10000}}};

} // namespace

Sequence sequenceAt(std::string_view text, std::size_t start)
{
    const std::size_t length = validLength(text, start);
    if (length > 0) {
        return {Form::Valid, length};
    }
    const auto lead = static_cast<unsigned char>(text[start]);
    for (const detail::LeadRange& range : detail::leadRanges) {
        if (lead < range.first || lead > range.last) {
            continue;
        }
        // Not well-formed: a byte out of its range, or the end of the text comes first.
        const std::size_t there = std::min(range.length, text.size() - start);
        // The lead byte has matched already. E2 82 41 stops at index 2, as 41 continues nothing:
        // Invalid, length 2.
        for (std::size_t index = 1; index < there; ++index) {
            const auto byte = static_cast<unsigned char>(text[start + index]);
            const bool second = index == 1;
            if (byte < (second ? range.secondFirst : detail::continuationFirst) ||
                byte > (second ? range.secondLast : detail::continuationLast)) {
                return {Form::Invalid, index};
            }
        }
        // Each byte present fits, yet validLength() said 0, so the text is too short: E2 82 at its
        // end gives Unfinished, length 2.
        return {Form::Unfinished, there};
    }
    return {Form::Invalid, 1};
}

bool isValid(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = validLength(text, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

bool decode(const std::string& text, std::size_t& offset, bool complete, wchar_t& character)
{
    const Sequence sequence = sequenceAt(text, offset);
    if (sequence.form == Form::Unfinished && !complete) {
        return false;
    }
    const auto lead = static_cast<unsigned char>(text[offset]);
    if (sequence.form != Form::Valid) {
        character = static_cast<wchar_t>(escapeBase + lead);
        // One byte, even when the ill-formed part is longer, so that each byte gets an escape of
        // its own for narrow() to restore.
        ++offset;
        return true;
    }
    // E2 82 AC gives 2 from the lead, then 0x82, then 0x20AC.
    char32_t value = lead & encodings[sequence.length - 1].leadBits;
    for (std::size_t i = 1; i < sequence.length; ++i) {
        value = (value << continuationBits) |
                (static_cast<unsigned char>(text[offset + i]) & continuationMask);
    }
    character = static_cast<wchar_t>(value);
    offset += sequence.length;
    return true;
}

std::wstring widen(const std::string& text)
{
    std::wstring wide;
    wchar_t character = 0;
    // With complete set, decode() never returns false and moves on by at least one byte, so the
    // loop ends.
    for (std::size_t at = 0; at < text.size() && decode(text, at, true, character);) {
        wide += character;
    }
    return wide;
}

std::string narrow(const std::wstring& wide)
{
    std::string text;
    for (const wchar_t character : wide) {
        const auto value = static_cast<char32_t>(character);
        // Must come before the search below, which would encode an escape as three bytes.
        if (value >= escapeFirst && value <= escapeLast) {
            text += static_cast<char>(value - escapeBase);
            continue;
        }
        // The longest form whose least code point value reaches.
        std::size_t follow = 0;
        while (follow + 1 < encodings.size() && value >= encodings[follow + 1].least) {
            ++follow;
        }
        text +=
            static_cast<char>(encodings[follow].leadTag | (value >> (continuationBits * follow)));
        for (std::size_t i = follow; i > 0; --i) {
            text += static_cast<char>(continuationTag |
                                      ((value >> (continuationBits * (i - 1))) & continuationMask));
        }
    }
    return text;
}

} // namespace Utf8
