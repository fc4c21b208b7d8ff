/*
 * Turns the text of a size setting into bytes: the leading digits are measured first, an optional
 * unit letter becomes a shift, and the count is checked against the limit for that shift before it
 * is scaled.
 */
#include "kit/saver/Size.h"

#include <limits>
#include <stdexcept>

namespace kit {

namespace {

const int decimalBase = 10;
// Binary prefixes, as shifts of one byte.
const int kibiShift = 10;
const int mebiShift = 20;
const int gibiShift = 30;

int shiftOf(char unit)
{
    switch (unit) {
    case 'K':
    case 'k':
        return kibiShift;
    case 'M':
    case 'm':
        return mebiShift;
    case 'G':
    case 'g':
        return gibiShift;
    default:
        // Not 0, which is the shift of a plain byte count.
        return -1;
    }
}

} // namespace

std::int64_t parseSize(const std::string& key, const std::string& value)
{
    const std::string setting = key + "=" + value;
    const std::runtime_error bad(setting +
                                 " is not a size: give a whole number of bytes, or of "
                                 "K, M or G (powers of 1024), as in " +
                                 key + "=512M");
    std::size_t end = 0;
    while (end < value.size() && value[end] >= '0' && value[end] <= '9') {
        ++end;
    }
    // Catches an empty value, a sign and a leading space too.
    if (end == 0) {
        throw bad;
    }
    int shift = 0;
    if (end + 1 == value.size()) {
        shift = shiftOf(value[end]);
        if (shift < 0) {
            throw bad;
        }
    } else if (end != value.size()) {
        throw bad;
    }
    // Counted in unsigned arithmetic, checked before each step, so that no digit string wraps.
    const auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t mostCount = most >> shift;
    std::uint64_t count = 0;
    bool tooLarge = false;
    for (std::size_t index = 0; index < end; ++index) {
        const auto digit = static_cast<std::uint64_t>(value[index] - '0');
        // Tests count * 10 + digit <= mostCount without computing it. With G, mostCount is
        // 8589934591: after 858993459 a final 1 passes and a 2 is too large.
        if (count > (mostCount - digit) / decimalBase) {
            tooLarge = true;
            break;
        }
        count = count * decimalBase + digit;
    }
    if (tooLarge) {
        // The limit is told in the unit the user typed, then in bytes.
        throw std::runtime_error(setting + " is too large: a size is at most " +
                                 std::to_string(mostCount) + value.substr(end) + " (" +
                                 std::to_string(most) + " bytes)");
    }
    // Zeros alone, as in 000K, come this far.
    if (count == 0) {
        throw std::runtime_error(setting + " is not a size: it must be more than 0");
    }
    // Cannot overflow, as count is at most mostCount.
    return static_cast<std::int64_t>(count << shift);
}

} // namespace kit
