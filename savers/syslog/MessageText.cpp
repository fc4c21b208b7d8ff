#include "MessageText.h"

#include <stdexcept>

namespace {

const std::string replacement = "\xEF\xBF\xBD";

bool isContinuation(unsigned char byte)
{
    return (byte & 0xC0U) == 0x80U;
}

// The length of the valid UTF-8 sequence at text[at], or 0 when there is none there; when
// there is none, *bad is how many bytes form the ill-formed part to replace.
std::size_t sequenceAt(const std::string& text, std::size_t at, std::size_t* bad)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    *bad = 1;
    if (lead < 0x80U) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80U; // the range the second byte must fall in
    unsigned char high = 0xBFU;
    if (lead >= 0xC2U && lead <= 0xDFU) {
        length = 2;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
        length = 3;
        low = lead == 0xE0U ? 0xA0U : 0x80U;  // no overlong forms
        high = lead == 0xEDU ? 0x9FU : 0xBFU; // no surrogates
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
        length = 4;
        low = lead == 0xF0U ? 0x90U : 0x80U;
        high = lead == 0xF4U ? 0x8FU : 0xBFU; // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t index = 1; index < length; ++index) {
        if (at + index >= text.size()) {
            *bad = index;
            return 0;
        }
        const auto byte = static_cast<unsigned char>(text[at + index]);
        const bool inRange = index == 1 ? byte >= low && byte <= high : isContinuation(byte);
        if (!inRange) {
            *bad = index;
            return 0;
        }
    }
    return length;
}

std::string marker(std::size_t place, std::size_t count)
{
    return "[part " + std::to_string(place) + "/" + std::to_string(count) + "] ";
}

// Cuts text into pieces of at most size bytes, each ending on a character boundary.
std::vector<std::string> cut(const std::string& text, std::size_t size)
{
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at + size;
        if (end >= text.size()) {
            end = text.size();
        } else {
            // Back up over at most three continuation bytes to the start of a character.
            std::size_t back = 0;
            while (back < 3 && end - back > at + 1 &&
                   isContinuation(static_cast<unsigned char>(text[end - back]))) {
                ++back;
            }
            if (!isContinuation(static_cast<unsigned char>(text[end - back]))) {
                end -= back;
            }
        }
        pieces.push_back(text.substr(at, end - at));
        at = end;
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
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t bad = 0;
        const std::size_t length = sequenceAt(text, at, &bad);
        if (length > 0) {
            valid.append(text, at, length);
            at += length;
        } else {
            valid += replacement;
            at += bad;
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
            throw std::invalid_argument("a syslog message part of " + std::to_string(limit) +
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
