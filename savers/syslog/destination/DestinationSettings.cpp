#include "savers/syslog/destination/DestinationSettings.h"

#include "kit/CString.h"
#include "kit/net/Settings.h"
#include "kit/spool/SpoolSettings.h"

#include <array>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace savers::syslog::destination {

const char* const DestinationSettings::accepted =
    "ca=FILE, name=NAME, fingerprint=SHA256:HEX, cert=FILE and key=FILE";
const char* const DestinationSettings::spoolAccepted = kit::spool::SpoolSettings::accepted;
const char* const DestinationSettings::messageAccepted = "facility=FACILITY and app=NAME";
const char* const DestinationSettings::structuredAccepted = "sd=0 and enterprise=NUMBER";

namespace {

using kit::net::hexValue;
using kit::net::split;

const int hexBase = 16;

// The names logger(1) takes, at their RFC 5424 codes; 12 to 15 have none there.
const std::array<const char*, 24> facilityNames = {
    "kern",   "user",   "mail",     "daemon", "auth",   "syslog", "lpr",    "news",
    "uucp",   "cron",   "authpriv", "ftp",    "",       "",       "",       "",
    "local0", "local1", "local2",   "local3", "local4", "local5", "local6", "local7"};
const int lastFacility = 23;

// Letters, digits, '.', '_' and '-': what both formats' tags and rsyslog's $programname keep
// whole. "-" alone is RFC 5424's NILVALUE, no name at all.
std::string checkedApp(const std::string& value, bool local)
{
    const std::size_t limit =
        local ? DestinationSettings::localAppLimit : DestinationSettings::appLimit;
    const std::string accepted = "letters, digits, '.', '_' and '-', at most " +
                                 std::to_string(limit) + " characters" +
                                 (local ? " on unix:" : "") + ", not - alone";
    if (value.size() > limit || value == "-") {
        throw std::runtime_error("app=" + value + " is not an app name: " + accepted);
    }
    for (const char letter : value) {
        const auto code = static_cast<unsigned char>(letter);
        if (std::isalnum(code) == 0 && letter != '.' && letter != '_' && letter != '-') {
            throw std::runtime_error("app=" + kit::quoted(value) +
                                     " is not an app name: " + accepted);
        }
    }
    return value;
}

// A private enterprise number as an SD-ID takes it: digits, dots between sub-identifiers
// (32473.1), none of them beginning with 0 but a 0 alone.
std::string checkedEnterprise(const std::string& value)
{
    const std::string why = "enterprise=" + kit::quoted(value) +
                            " is not an enterprise number: digits, dots between parts (as in "
                            "32473.1), at most " +
                            std::to_string(DestinationSettings::enterpriseLimit) + " characters";
    if (value.size() > DestinationSettings::enterpriseLimit) {
        throw std::runtime_error(why);
    }
    for (const std::string& part : split(value, '.')) {
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos ||
            (part.size() > 1 && part[0] == '0')) {
            throw std::runtime_error(why);
        }
    }
    if (value == "0" || value.compare(0, 2, "0.") == 0) {
        throw std::runtime_error(why + ", not 0, which IANA gives no one");
    }
    return value;
}

// Sets the one field that key names; throws for a key that names none.
void applySetting(DestinationSettings& settings, const kit::net::Setting& setting, bool local)
{
    const std::string& key = setting.key;
    const std::string& value = setting.value;
    kit::spool::SpoolSettings spool{settings.spool, settings.spoolMax};
    if (kit::spool::takeSpoolSetting(spool, setting)) {
        settings.spool = spool.file;
        settings.spoolMax = spool.maxBytes;
    } else if (key == "facility") {
        settings.facility = DestinationSettings::parseFacility(value);
    } else if (key == "app") {
        settings.app = checkedApp(value, local);
    } else if (key == "sd" || key == "enterprise") {
        if (local) {
            throw std::runtime_error(key + "= is for the RFC 5424 forms: unix: sends the "
                                           "traditional format, which has no structured data");
        }
        if (key == "enterprise") {
            settings.enterprise = checkedEnterprise(value);
        } else if (value == "0" || value == "1") {
            settings.structuredData = value == "1";
        } else {
            throw std::runtime_error("sd= takes 0 (no structured data) or 1, not " +
                                     kit::quoted(value));
        }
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

int DestinationSettings::parseFacility(const std::string& text)
{
    for (std::size_t code = 0; code < facilityNames.size(); ++code) {
        if (text == facilityNames.at(code) && !text.empty()) {
            return static_cast<int>(code);
        }
    }
    const bool digits = !text.empty() && text.size() <= 2 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    if (digits && std::stoi(text) <= lastFacility) {
        return std::stoi(text);
    }
    std::string names;
    for (const char* name : facilityNames) {
        if (*name != '\0') {
            names += names.empty() ? name : std::string(", ") + name;
        }
    }
    throw std::runtime_error("facility=" + kit::quoted(text) + " is not a facility: use " + names +
                             ", or a number 0-23");
}

DestinationSettings DestinationSettings::parse(const std::string& query, bool tls, bool local)
{
    DestinationSettings settings;
    bool enterpriseGiven = false;
    for (const kit::net::Setting& setting : kit::net::parseSettings(query)) {
        const std::string& key = setting.key;
        enterpriseGiven = enterpriseGiven || key == "enterprise";
        const bool tlsKey =
            key == "ca" || key == "name" || key == "cert" || key == "key" || key == "fingerprint";
        if (tlsKey && !tls) {
            throw std::runtime_error(key + "= is a TLS setting, for tls:// and relp+tls://");
        }
        applySetting(settings, setting, local);
    }
    if (!settings.ca.empty() && !settings.fingerprints.empty()) {
        throw std::runtime_error("ca= and fingerprint= exclude each other: a pinned "
                                 "fingerprint replaces the authority's check");
    }
    if (!settings.structuredData && enterpriseGiven) {
        throw std::runtime_error("enterprise= names the structured data that sd=0 turns off: "
                                 "give one or the other");
    }
    if (settings.cert.empty() != settings.key.empty()) {
        throw std::runtime_error("cert= and key= go together: a client certificate needs its key");
    }
    return settings;
}

} // namespace savers::syslog::destination
