/*
 * Reads leading digits into a number, then applies at most one suffix letter, in either case, as a
 * left shift. Both steps check the range before they compute, so the result cannot overflow.
 */
#include "SpoolSize.h"

#include <cctype>
#include <limits>
#include <stdexcept>

namespace kit::spool {

namespace {

const int decimalBase = 10;
// Binary prefixes, as shifts of one byte.
const int kibiShift = 10;
const int mebiShift = 20;
const int gibiShift = 30;

} // namespace

std::int64_t parseSpoolSize(const std::string& text)
{
    const auto bad = [&text] {
        return std::runtime_error("spool_max=" + text +
                                  " is not a size: give bytes with an optional K, M or G, "
                                  "as in spool_max=512M");
    };
    std::size_t end = 0;
    std::int64_t value = 0;
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) {
        const int digit = text[end] - '0';
        // Tested before multiplying: with 922337203685477580 so far, a next digit 7 gives exactly
        // the maximum and 8 throws.
        if (value > (most - digit) / decimalBase) {
            throw bad();
        }
        value = value * decimalBase + digit;
        ++end;
    }
    if (end == 0 || value == 0) {
        throw bad();
    }
    int shift = 0;
    // Exactly one character follows the digits; 5KB has two and is refused below.
    if (end + 1 == text.size()) {
        switch (std::toupper(static_cast<unsigned char>(text[end]))) {
        case 'K':
            shift = kibiShift;
            break;
        case 'M':
            shift = mebiShift;
            break;
        case 'G':
            shift = gibiShift;
            break;
        default:
            throw bad();
        }
    } else if (end != text.size()) {
        throw bad();
    }
    // For G the largest number is 8589934591; one more would shift into the sign bit.
    if (value > (most >> shift)) {
        throw bad();
    }
    return value << shift;
}

} // namespace kit::spool
