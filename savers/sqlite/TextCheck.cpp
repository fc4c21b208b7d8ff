#include "TextCheck.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace sqlitesaver {

namespace {

const unsigned char asciiEnd = 0x80;
const unsigned char continuationMask = 0xC0;
const unsigned char continuationTag = 0x80;
const unsigned char continuationBits = 0x3F;
const int bitsPerContinuation = 6;
const std::uint32_t surrogateFirst = 0xD800;
const std::uint32_t surrogateLast = 0xDFFF;
const std::uint32_t codePointLast = 0x10FFFF;

// What a lead byte announces: the sequence's length, the bits it carries and the smallest
// code point that needs this length (anything below it is an overlong form).
struct Lead {
    unsigned char first;
    unsigned char last;
    std::size_t length;
    unsigned char bits;
    std::uint32_t smallest;
};

const std::array<Lead, 3> leads{{
    {0xC2, 0xDF, 2, 0x1F, 0x80},
    {0xE0, 0xEF, 3, 0x0F, 0x800},
    {0xF0, 0xF4, 4, 0x07, 0x10000},
}};

const Lead* leadOf(unsigned char byte)
{
    for (const Lead& lead : leads) {
        if (byte >= lead.first && byte <= lead.last) {
            return &lead;
        }
    }
    return nullptr;
}

} // namespace

bool isPlainText(const std::string& bytes)
{
    std::size_t next = 0;
    while (next < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[next]);
        if (byte == 0) {
            return false;
        }
        if (byte < asciiEnd) {
            ++next;
            continue;
        }
        const Lead* lead = leadOf(byte);
        if (lead == nullptr || bytes.size() - next < lead->length) {
            return false;
        }
        std::uint32_t codePoint = byte & lead->bits;
        for (std::size_t i = 1; i < lead->length; ++i) {
            const auto follower = static_cast<unsigned char>(bytes[next + i]);
            if ((follower & continuationMask) != continuationTag) {
                return false;
            }
            codePoint = (codePoint << bitsPerContinuation) | (follower & continuationBits);
        }
        if (codePoint < lead->smallest || codePoint > codePointLast ||
            (codePoint >= surrogateFirst && codePoint <= surrogateLast)) {
            return false;
        }
        next += lead->length;
    }
    return true;
}

} // namespace sqlitesaver
