#include "savers/syslog/message/MessageText.h"

#include "kit/Utf8.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace savers::syslog::message {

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

// Where text's pieces of at most size bytes end, each on a character boundary.
std::vector<std::size_t> cut(const std::string& text, std::size_t size)
{
    std::vector<std::size_t> ends;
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
        ends.push_back(end);
        pos = end;
    }
    return ends;
}

// Where the run of plain ASCII from pos ends: eight bytes at a time, since most text is
// nothing else.
std::size_t asciiEnd(const std::string& text, std::size_t pos)
{
    const std::uint64_t highBits = 0x8080808080808080ULL;
    std::uint64_t word = 0;
    while (text.size() - pos >= sizeof word) {
        std::memcpy(&word, text.data() + pos, sizeof word);
        if ((word & highBits) != 0) {
            break;
        }
        pos += sizeof word;
    }
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < continuationTag) {
        ++pos;
    }
    return pos;
}

std::size_t digits(std::size_t number)
{
    return std::to_string(number).size();
}

} // namespace

std::string validUtf8(const std::string& text)
{
    // Valid text is copied in runs: appended a character at a time, a 1 MB message took
    // about 3 ms here, ten times the write that sends it.
    std::string valid;
    valid.reserve(text.size());
    std::size_t run = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        pos = asciiEnd(text, pos);
        if (pos == text.size()) {
            break;
        }
        const std::size_t length = Utf8::validLength(text, pos);
        if (length != 0) {
            pos += length;
            continue;
        }
        valid.append(text, run, pos - run);
        valid += replacement;
        pos += Utf8::sequenceAt(text, pos).length;
        run = pos;
    }
    valid.append(text, run, pos - run);
    return valid;
}

std::vector<std::string> splitIntoParts(const std::string& text, std::size_t limit,
                                        const std::string& prefix)
{
    if (text.size() <= limit) {
        return {prefix + text};
    }
    // The marker's length depends on the number of parts: assume a number of digits, cut,
    // and try again with more digits while the count does not fit in them.
    for (std::size_t width = 1;; ++width) {
        const std::size_t markerSize = std::string("[part /] ").size() + 2 * width;
        if (limit < markerSize + 4) {
            throw std::runtime_error("a syslog message part of " + std::to_string(limit) +
                                     " bytes has no room for its text");
        }
        const std::vector<std::size_t> ends = cut(text, limit - markerSize);
        if (digits(ends.size()) <= width) {
            // Each part made whole in one block of its size: prefix, marker, text.
            std::vector<std::string> pieces(ends.size());
            std::size_t pos = 0;
            for (std::size_t index = 0; index < ends.size(); ++index) {
                const std::string place = marker(index + 1, ends.size());
                std::string& piece = pieces[index];
                piece.reserve(prefix.size() + place.size() + ends[index] - pos);
                piece += prefix;
                piece += place;
                piece.append(text, pos, ends[index] - pos);
                pos = ends[index];
            }
            return pieces;
        }
    }
}

} // namespace savers::syslog::message
