#include "MessageId.h"

#include <sys/random.h>

#include <stdexcept>

namespace kit {

namespace {

const std::uint32_t counterLimit = 0xfff; // 12 bits
const int hexBase = 16;

// splitmix64: enough to spread the bits of a seed from the kernel over each identifier's
// random part; the identifier needs uniqueness, not secrecy.
std::uint64_t mixed(std::uint64_t& state)
{
    std::uint64_t value = (state += 0x9e3779b97f4a7c15ULL);
    value = (value ^ (value >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27U)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31U);
}

int hexDigit(char digit)
{
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    return -1;
}

bool isDashAt(std::size_t at)
{
    return at == 8 || at == 13 || at == 18 || at == 23;
}

} // namespace

std::string MessageId::text() const
{
    const char* const digits = "0123456789abcdef";
    std::string shown;
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            shown += '-';
        }
        shown += digits[bytes[index] >> 4U];
        shown += digits[bytes[index] & 0xfU];
    }
    return shown;
}

std::string MessageId::binary() const
{
    return {bytes.begin(), bytes.end()};
}

MessageId MessageId::parse(const std::string& text)
{
    const std::size_t textSize = 36;
    if (text.size() != textSize) {
        throw std::runtime_error("\"" + text + "\" is not a message identifier (a UUID)");
    }
    MessageId id;
    std::size_t filled = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (isDashAt(at)) {
            if (text[at] != '-') {
                throw std::runtime_error("\"" + text + "\" is not a message identifier (a UUID)");
            }
            continue;
        }
        const int high = hexDigit(text[at]);
        const int low = at + 1 < text.size() ? hexDigit(text[at + 1]) : -1;
        if (high < 0 || low < 0) {
            throw std::runtime_error("\"" + text + "\" is not a message identifier (a UUID)");
        }
        id.bytes.at(filled++) = static_cast<unsigned char>(high * hexBase + low);
        ++at;
    }
    return id;
}

MessageIdSource::MessageIdSource() : randomState(0)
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
    const std::uint64_t random = mixed(randomState);
    MessageId id;
    for (int index = 0; index < 6; ++index) {
        id.bytes.at(static_cast<std::size_t>(index)) =
            static_cast<unsigned char>(lastMillis >> (8U * static_cast<unsigned>(5 - index)));
    }
    id.bytes[6] = static_cast<unsigned char>(0x70U | (counter >> 8U)); // version 7
    id.bytes[7] = static_cast<unsigned char>(counter & 0xffU);
    id.bytes[8] = static_cast<unsigned char>(0x80U | ((random >> 56U) & 0x3fU)); // variant 10
    for (int index = 9; index < 16; ++index) {
        id.bytes.at(static_cast<std::size_t>(index)) =
            static_cast<unsigned char>(random >> (8U * static_cast<unsigned>(15 - index)));
    }
    return id;
}

} // namespace kit
