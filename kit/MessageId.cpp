#include "kit/MessageId.h"

#include <sys/random.h>

#include <stdexcept>

namespace kit {

namespace {

// The layout of a version 7 UUID (RFC 9562, section 5.7): 48 bits of milliseconds, the version
// in the high nibble of byte 6 with the 12-bit counter after it, the variant in the two high
// bits of byte 8, and random bits to the end.
const std::size_t timeBytes = 6;
const std::size_t versionByte = 6;
const std::size_t variantByte = 8;
const unsigned versionBits = 0x70U;
const unsigned variantBits = 0x80U;
const unsigned variantFree = 0x3fU; // the bits of byte 8 left for randomness
const std::uint32_t counterLimit = 0xfffU;
const unsigned byteBits = 8U;
const unsigned byteMask = 0xffU;
const unsigned nibbleBits = 4U;
const unsigned nibbleMask = 0xfU;
const std::size_t textSize = 36;
const int decimalBase = 10;
const int hexBase = 16;

// Where the text form has its dashes, and the byte before which each one stands.
bool isDashAt(std::size_t position)
{
    return position == 8 || position == 13 || position == 18 || position == 23; // NOLINT
}
bool dashBefore(std::size_t index)
{
    return index == 4 || index == 6 || index == 8 || index == 10; // NOLINT
}

// splitmix64: enough to spread the bits of a seed from the kernel over each identifier's
// random part; the identifier needs uniqueness, not secrecy.
std::uint64_t mixed(std::uint64_t& state)
{
    // NOLINTBEGIN(readability-magic-numbers): the published constants of splitmix64
    std::uint64_t value = (state += 0x9e3779b97f4a7c15ULL);
    value = (value ^ (value >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27U)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31U);
    // NOLINTEND(readability-magic-numbers)
}

int hexDigit(char digit)
{
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + decimalBase;
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + decimalBase;
    }
    return -1;
}

std::runtime_error notAnIdentifier(const std::string& text)
{
    return std::runtime_error("\"" + text + "\" is not a message identifier (a UUID)");
}

} // namespace

std::string MessageId::text() const
{
    const char* const digits = "0123456789abcdef";
    std::string shown;
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        if (dashBefore(index)) {
            shown += '-';
        }
        shown += digits[bytes.at(index) >> nibbleBits];
        shown += digits[bytes.at(index) & nibbleMask];
    }
    return shown;
}

std::string MessageId::binary() const
{
    return {bytes.begin(), bytes.end()};
}

MessageId MessageId::parse(const std::string& text)
{
    if (text.size() != textSize) {
        throw notAnIdentifier(text);
    }
    MessageId parsed;
    std::size_t filled = 0;
    for (std::size_t position = 0; position < text.size(); ++position) {
        if (isDashAt(position)) {
            if (text[position] != '-') {
                throw notAnIdentifier(text);
            }
            continue;
        }
        const int high = hexDigit(text[position]);
        const int low = position + 1 < text.size() ? hexDigit(text[position + 1]) : -1;
        if (high < 0 || low < 0) {
            throw notAnIdentifier(text);
        }
        parsed.bytes.at(filled++) = static_cast<unsigned char>(high * hexBase + low);
        ++position;
    }
    return parsed;
}

MessageIdSource::MessageIdSource()
{
    // Without the kernel's randomness (an old kernel, a seccomp filter), the time and the
    // object's address still keep two programs' identifiers apart in practice.
    if (getrandom(&randomState, sizeof randomState, 0) != sizeof randomState) {
        randomState = static_cast<std::uint64_t>(
                          std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      reinterpret_cast<std::uintptr_t>(this);
    }
}

MessageId MessageIdSource::next()
{
    return next(std::chrono::system_clock::now());
}

MessageId MessageIdSource::next(std::chrono::system_clock::time_point now)
{
    const auto millis = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    if (millis > lastMillis) {
        lastMillis = millis;
        counter = 0;
    } else if (counter < counterLimit) {
        ++counter; // the same millisecond, or the clock stepped back: keep counting
    } else {
        ++lastMillis; // the counter ran out: borrow the next millisecond
        counter = 0;
    }
    std::uint64_t random = mixed(randomState);
    MessageId made;
    for (std::size_t index = 0; index < timeBytes; ++index) {
        made.bytes.at(index) = static_cast<unsigned char>(
            (lastMillis >> (byteBits * (timeBytes - 1 - index))) & byteMask);
    }
    made.bytes.at(versionByte) = static_cast<unsigned char>(versionBits | (counter >> byteBits));
    made.bytes.at(versionByte + 1) = static_cast<unsigned char>(counter & byteMask);
    made.bytes.at(variantByte) = static_cast<unsigned char>(variantBits | (random & variantFree));
    for (std::size_t index = variantByte + 1; index < made.bytes.size(); ++index) {
        random >>= byteBits;
        made.bytes.at(index) = static_cast<unsigned char>(random & byteMask);
    }
    return made;
}

} // namespace kit
