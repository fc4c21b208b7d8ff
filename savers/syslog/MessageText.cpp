#include "MessageText.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace {

const std::string replacement = "\xEF\xBF\xBD";

const unsigned char asciiEnd = 0x80U;
const unsigned char continuationMask = 0xC0U; // 10xxxxxx
const unsigned char continuationTag = 0x80U;
const unsigned char continuationLow = 0x80U;
const unsigned char continuationHigh = 0xBFU;
const std::size_t longestSequence = 4;

// The lead bytes of UTF-8 sequences, how long each sequence is, and the range its second
// byte must fall in (narrower than a plain continuation byte for a few leads).
struct Lead {
    unsigned char first;
    unsigned char last;
    std::size_t length;
    unsigned char secondLow;
    unsigned char secondHigh;
};

const std::array<Lead, 8> leads = {{
    {0xC2U, 0xDFU, 2, 0x80U, 0xBFU},
    {0xE0U, 0xE0U, 3, 0xA0U, 0xBFU}, // no overlong forms
    {0xE1U, 0xECU, 3, 0x80U, 0xBFU},
    {0xEDU, 0xEDU, 3, 0x80U, 0x9FU}, // no surrogates
    {0xEEU, 0xEFU, 3, 0x80U, 0xBFU},
    {0xF0U, 0xF0U, 4, 0x90U, 0xBFU}, // no overlong forms
    {0xF1U, 0xF3U, 4, 0x80U, 0xBFU},
    {0xF4U, 0xF4U, 4, 0x80U, 0x8FU}, // nothing above U+10FFFF
}};

bool isContinuation(unsigned char byte)
{
    return (byte & continuationMask) == continuationTag;
}

// The length of the valid UTF-8 sequence at text[pos], or 0 when there is none there; when
// there is none, *bad is how many bytes form the ill-formed part to replace.
std::size_t sequenceAt(const std::string& text, std::size_t pos, std::size_t* bad)
{
    const auto leadByte = static_cast<unsigned char>(text[pos]);
    *bad = 1;
    if (leadByte < asciiEnd) {
        return 1;
    }
    const auto* lead = std::find_if(leads.begin(), leads.end(), [leadByte](const Lead& range) {
        return leadByte >= range.first && leadByte <= range.last;
    });
    if (lead == leads.end()) {
        return 0;
    }
    for (std::size_t index = 1; index < lead->length; ++index) {
        if (pos + index >= text.size()) {
            *bad = index;
            return 0;
        }
        const auto byte = static_cast<unsigned char>(text[pos + index]);
        const unsigned char low = index == 1 ? lead->secondLow : continuationLow;
        const unsigned char high = index == 1 ? lead->secondHigh : continuationHigh;
        if (byte < low || byte > high) {
            *bad = index;
            return 0;
        }
    }
    return lead->length;
}

std::string marker(std::size_t place, std::size_t count)
{
    return "[part " + std::to_string(place) + "/" + std::to_string(count) + "] ";
}

// Cuts text into pieces of at most size bytes, each ending on a character boundary.
std::vector<std::string> cut(const std::string& text, std::size_t size)
{
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = pos + size;
        if (end >= text.size()) {
            end = text.size();
        } else {
            // Back up over the continuation bytes to the start of a character.
            std::size_t back = 0;
            while (back + 1 < longestSequence && end - back > pos + 1 &&
                   isContinuation(static_cast<unsigned char>(text[end - back]))) {
                ++back;
            }
            if (!isContinuation(static_cast<unsigned char>(text[end - back]))) {
                end -= back;
            }
        }
        pieces.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return pieces;
}

std::size_t digits(std::size_t number)
{
    return std::to_string(number).size();
}

} // namespace

std::string validUtf8(const std::string& text)
{
    std::string valid;
    valid.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t bad = 0;
        const std::size_t length = sequenceAt(text, pos, &bad);
        if (length > 0) {
            valid.append(text, pos, length);
            pos += length;
        } else {
            valid += replacement;
            pos += bad;
        }
    }
    return valid;
}

std::vector<std::string> splitIntoParts(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit) {
        return {text};
    }
    // The marker's length depends on the number of parts: assume a number of digits, cut,
    // and try again with more digits while the count does not fit in them.
    for (std::size_t width = 1;; ++width) {
        const std::size_t markerSize = std::string("[part /] ").size() + 2 * width;
        if (limit < markerSize + 4) {
            throw std::runtime_error("a syslog message part of " + std::to_string(limit) +
                                     " bytes has no room for its text");
        }
        std::vector<std::string> pieces = cut(text, limit - markerSize);
        if (digits(pieces.size()) <= width) {
            for (std::size_t index = 0; index < pieces.size(); ++index) {
                pieces[index].insert(0, marker(index + 1, pieces.size()));
            }
            return pieces;
        }
    }
}
