/*
 * Parses the part of a destination after its "?" into a DestinationSettings. Each key=value pair
 * is first checked against the kind of destination, then stored in its field; rules between two
 * settings wait until all pairs are in, because keys may come in any order. Fingerprints are
 * decoded to raw bytes at once, so a bad one fails here and not at the first connection. Errors
 * thrown here do not name the destination; the caller adds it.
 */
#include "DestinationSettings.h"

#include "Settings.h"
#include "SpoolSettings.h"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace syslogsaver::destination {

const char* const DestinationSettings::accepted =
    "ca=FILE, name=NAME, fingerprint=SHA256:HEX, cert=FILE and key=FILE";
const char* const DestinationSettings::spoolAccepted = kit::spool::SpoolSettings::accepted;

namespace {

using kit::net::hexValue;
using kit::net::split;

const int hexBase = 16;

// Sets the one field that key names; throws for a key that names none.
void applySetting(DestinationSettings& settings, const kit::net::Setting& setting)
{
    const std::string& key = setting.key;
    const std::string& value = setting.value;
    // Starts from the values so far: both fields are copied back below, so defaults here would
    // undo an earlier setting.
    kit::spool::SpoolSettings spool{settings.spool, settings.spoolMax};
    if (kit::spool::takeSpoolSetting(spool, setting)) {
        settings.spool = spool.file;
        settings.spoolMax = spool.maxBytes;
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
            // The cast to unsigned char is needed: std::tolower is undefined for a negative char.
            letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
        }
        if (head == prefix) {
            // The prefix goes before the search for colons, or its own colon would make
            // run-together digits look separated.
            digits.erase(0, prefix.size());
        }
    }
    Fingerprint fingerprint{};
    // Either "AA:BB:..." with a colon between every two digits, or the digits run together.
    const bool colons = digits.find(':') != std::string::npos;
    const std::size_t step = colons ? 3 : 2;
    // 32 bytes take 32 * 3 - 1 = 95 characters with colons and 64 without. The exact length keeps
    // every index in the loop below within the text.
    if (digits.size() != (colons ? fingerprint.size() * 3 - 1 : fingerprint.size() * 2)) {
        throw std::runtime_error(bad);
    }
    for (std::size_t index = 0; index < fingerprint.size(); ++index) {
        const std::size_t first = index * step;
        const int high = hexValue(digits[first]);
        const int low = hexValue(digits[first + 1]);
        // The last pair has no colon after it: at index 31 first is 93 and first + 2 is 95, the
        // length.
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
    for (const kit::net::Setting& setting : kit::net::parseSettings(query)) {
        const std::string& key = setting.key;
        const bool tlsKey =
            key == "ca" || key == "name" || key == "cert" || key == "key" || key == "fingerprint";
        if (tlsKey && !tls) {
            throw std::runtime_error(key + "= is a TLS setting, for tls:// and relp+tls://");
        }
        applySetting(settings, setting);
    }
    if (!settings.ca.empty() && !settings.fingerprints.empty()) {
        throw std::runtime_error("ca= and fingerprint= exclude each other: a pinned "
                                 "fingerprint replaces the authority's check");
    }
    // Unequal when just one of the two is given; both or neither pass.
    if (settings.cert.empty() != settings.key.empty()) {
        throw std::runtime_error("cert= and key= go together: a client certificate needs its key");
    }
    return settings;
}

} // namespace syslogsaver::destination
