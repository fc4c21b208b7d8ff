#include "DestinationSettings.h"

#include "SpoolSize.h"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <stdexcept>

const char* const DestinationSettings::accepted =
    "ca=FILE, name=NAME, fingerprint=SHA256:HEX, cert=FILE and key=FILE";
const char* const DestinationSettings::spoolAccepted = "spool=FILE and spool_max=SIZE";

namespace {

const int hexBase = 16;

int hexValue(char digit)
{
    const char* const digits = "0123456789abcdef";
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(digit)));
    const char* found = lower != '\0' ? std::strchr(digits, lower) : nullptr;
    return found != nullptr ? static_cast<int>(found - digits) : -1;
}

std::string percentDecoded(const std::string& text, const std::string& key)
{
    std::string decoded;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            decoded += text[at];
            continue;
        }
        const int high = at + 2 < text.size() ? hexValue(text[at + 1]) : -1;
        const int low = at + 2 < text.size() ? hexValue(text[at + 2]) : -1;
        if (high < 0 || low < 0) {
            throw std::runtime_error("the value of " + key +
                                     "= has a % not followed by two hex digits (%25 is a %)");
        }
        decoded += static_cast<char>(high * hexBase + low);
        at += 2;
    }
    return decoded;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return pieces;
        }
        start = end + 1;
    }
}

// Sets the one field that key names; throws for a key that names none.
void applySetting(DestinationSettings& settings, const std::string& key, const std::string& value)
{
    if (key == "spool") {
        settings.spool = value;
    } else if (key == "spool_max") {
        settings.spoolMax = parseSpoolSize(value);
    } else if (key == "ca") {
        settings.ca = value;
    } else if (key == "name") {
        settings.name = value;
    } else if (key == "cert") {
        settings.cert = value;
    } else if (key == "key") {
        settings.key = value;
    } else if (key == "fingerprint") {
        for (const std::string& pin : split(value, ',')) {
            settings.fingerprints.push_back(DestinationSettings::parseFingerprint(pin));
        }
    } else {
        throw std::runtime_error("unknown setting \"" + key + "\"");
    }
}

} // namespace

DestinationSettings::Fingerprint DestinationSettings::parseFingerprint(const std::string& text)
{
    const std::string bad = "fingerprint \"" + text +
                            "\" is not a SHA-256 fingerprint (SHA256: and 64 hex digits, as "
                            "openssl x509 -noout -fingerprint -sha256 prints it)";
    std::string digits = text;
    const std::string prefix = "sha256:";
    if (digits.size() >= prefix.size()) {
        std::string head = digits.substr(0, prefix.size());
        for (char& letter : head) {
            letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
        }
        if (head == prefix) {
            digits.erase(0, prefix.size());
        }
    }
    Fingerprint fingerprint{};
    // Either "AA:BB:..." with a colon between every two digits, or the digits run together.
    const bool colons = digits.find(':') != std::string::npos;
    const std::size_t step = colons ? 3 : 2;
    if (digits.size() != (colons ? fingerprint.size() * 3 - 1 : fingerprint.size() * 2)) {
        throw std::runtime_error(bad);
    }
    for (std::size_t index = 0; index < fingerprint.size(); ++index) {
        const std::size_t first = index * step;
        const int high = hexValue(digits[first]);
        const int low = hexValue(digits[first + 1]);
        if (high < 0 || low < 0 ||
            (colons && first + 2 < digits.size() && digits[first + 2] != ':')) {
            throw std::runtime_error(bad);
        }
        fingerprint.at(index) = static_cast<unsigned char>(high * hexBase + low);
    }
    return fingerprint;
}

DestinationSettings DestinationSettings::parse(const std::string& query, bool tls)
{
    DestinationSettings settings;
    std::vector<std::string> seen;
    for (const std::string& pair : split(query, '&')) {
        const std::size_t equals = pair.find('=');
        const std::string key = pair.substr(0, equals);
        if (equals == std::string::npos || key.empty()) {
            throw std::runtime_error("\"" + pair + "\" is not a setting (KEY=VALUE)");
        }
        for (const std::string& earlier : seen) {
            if (earlier == key) {
                throw std::runtime_error(key + "= is given twice");
            }
        }
        seen.push_back(key);
        const std::string value = percentDecoded(pair.substr(equals + 1), key);
        if (value.empty()) {
            throw std::runtime_error(key + "= needs a value");
        }
        // A C interface would see only the part before it: a shorter file or name than the
        // one given, and checked.
        if (value.find('\0') != std::string::npos) {
            throw std::runtime_error("the value of " + key +
                                     "= holds a NUL byte (%00), which no name or file can hold");
        }
        const bool tlsKey =
            key == "ca" || key == "name" || key == "cert" || key == "key" || key == "fingerprint";
        if (tlsKey && !tls) {
            throw std::runtime_error(key + "= is a TLS setting, for tls:// and relp+tls://");
        }
        applySetting(settings, key, value);
    }
    if (!settings.ca.empty() && !settings.fingerprints.empty()) {
        throw std::runtime_error("ca= and fingerprint= exclude each other: a pinned "
                                 "fingerprint replaces the authority's check");
    }
    if (settings.cert.empty() != settings.key.empty()) {
        throw std::runtime_error("cert= and key= go together: a client certificate needs its key");
    }
    return settings;
}
