#include "kit/net/Settings.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace kit::net {

namespace {

const int hexBase = 16;

std::string percentDecoded(const std::string& text, const std::string& key)
{
    std::string decoded;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            decoded += text[at];
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2, so index 2 is out of range and
        // both become -1. For "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, an "A".
        const int high = at + 2 < text.size() ? hexValue(text[at + 1]) : -1;
        const int low = at + 2 < text.size() ? hexValue(text[at + 2]) : -1;
        if (high < 0 || low < 0) {
            throw std::runtime_error("the value of " + key +
                                     "= has a % not followed by two hex digits (%25 is a %)");
        }
        decoded += static_cast<char>(high * hexBase + low);
        // With the loop's own step this passes the whole escape, so decoded text is not looked at
        // again: "%2541" becomes "%41", not "A". A "+" stays a plus.
        at += 2;
    }
    return decoded;
}

} // namespace

int hexValue(char digit)
{
    const char* const digits = "0123456789abcdef";
    // The cast matters where char is signed: tolower is undefined for negative values other than
    // EOF.
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(digit)));
    // strchr also finds the terminating NUL, which would make '\0' a digit of value 16; hence the
    // test before it. "B" is lowered to "b", found at offset 11.
    const char* found = lower != '\0' ? std::strchr(digits, lower) : nullptr;
    return found != nullptr ? static_cast<int>(found - digits) : -1;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // On the last piece end is npos, and substr cuts the huge length down to what is left.
        // After a trailing separator start equals the size, which substr allows: "a&" gives "a"
        // and "".
        pieces.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return pieces;
        }
        start = end + 1;
    }
}

std::vector<Setting> parseSettings(const std::string& query)
{
    std::vector<Setting> settings;
    for (const std::string& pair : split(query, '&')) {
        const std::size_t equals = pair.find('=');
        const std::string key = pair.substr(0, equals);
        // An empty query, or a stray "&", yields an empty piece and is refused here.
        if (equals == std::string::npos || key.empty()) {
            throw std::runtime_error("\"" + pair + "\" is not a setting (KEY=VALUE)");
        }
        for (const Setting& earlier : settings) {
            if (earlier.key == key) {
                throw std::runtime_error(key + "= is given twice");
            }
        }
        // Only the first "=" divides, so "k=a=b" has the value "a=b".
        std::string value = percentDecoded(pair.substr(equals + 1), key);
        if (value.empty()) {
            throw std::runtime_error(key + "= needs a value");
        }
        // A C interface would see only the part before it: a shorter file or name than the
        // one given, and checked.
        if (value.find('\0') != std::string::npos) {
            throw std::runtime_error("the value of " + key +
                                     "= holds a NUL byte (%00), which no name or file can hold");
        }
        settings.push_back({key, std::move(value)});
    }
    return settings;
}

} // namespace kit::net
