#include "savers/syslog/message/MessageText.h"

#include "kit/Utf8.h"

#include <stdexcept>

namespace syslogsaver::message {

namespace {

const std::string replacement = "\xEF\xBF\xBD";

const unsigned char continuationMask = 0xC0U; // 10xxxxxx
const unsigned char continuationTag = 0x80U;
const std::size_t longestSequence = 4;

bool isContinuation(unsigned char byte)
{
    return (byte & continuationMask) == continuationTag;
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
        const Utf8::Sequence sequence = Utf8::sequenceAt(text, pos);
        if (sequence.form == Utf8::Form::Valid) {
            valid.append(text, pos, sequence.length);
        } else {
            valid += replacement;
        }
        pos += sequence.length;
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

} // namespace syslogsaver::message
