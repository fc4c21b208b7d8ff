/*
 * Turns the text after a destination's "?" into a checked DestinationSettings. parse takes the
 * pairs one by one, looks up each key's row in one shared table, refuses keys of a group the
 * destination can't use, and lets the row check the value and store it through a Parsing. Rules
 * that tie two settings together wait until the last pair is in, so the order of keys doesn't
 * matter. The same table is handed out by table(), which keeps what is accepted and what is listed
 * in one place. Bad values end in std::runtime_error.
 */
#include "savers/syslog/destination/DestinationSettings.h"

#include "kit/CString.h"
#include "kit/net/Settings.h"
#include "kit/saver/SettingTable.h"
#include "kit/spool/SpoolSettings.h"

#include <array>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace savers::syslog::destination {

namespace {

using kit::net::hexValue;
using kit::net::split;

const int hexBase = 16;

// The names logger(1) takes, at their RFC 5424 codes; 12 to 15 have none there.
const std::array<const char*, 24> facilityNames = {
    "kern",   "user",   "mail",     "daemon", "auth",   "syslog", "lpr",    "news",
    "uucp",   "cron",   "authpriv", "ftp",    "",       "",       "",       "",
    "local0", "local1", "local2",   "local3", "local4", "local5", "local6", "local7"};
// The last index of facilityNames, and the upper bound parseFacility puts on numbers; its error
// text spells out the same range.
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
        // isalnum is undefined for negative values, which a plain char above 127 can have, so the
        // byte is made unsigned first.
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
    // Each part is checked alone: "32473.1" gives "32473" and "1" and passes, while "32473.01"
    // fails because "01" is longer than one digit and begins with 0.
    for (const std::string& part : split(value, '.')) {
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos ||
            (part.size() > 1 && part[0] == '0')) {
            throw std::runtime_error(why);
        }
    }
    // Only a leading 0 is refused here: "0" and "0.5" fail, but "32473.0" passes, as a lone 0 is a
    // valid later part.
    if (value == "0" || value.compare(0, 2, "0.") == 0) {
        throw std::runtime_error(why + ", not 0, which IANA gives no one");
    }
    return value;
}

// What the rows set: the settings, and what a setting's check needs to know of the
// destination.
struct Parsing {
    // A reference, so rows write straight into the result that parse returns.
    DestinationSettings& settings;
    // A separate copy, because the included spool table fills a SpoolSettings and not a
    // DestinationSettings; parse copies it back after the last pair.
    kit::spool::SpoolSettings spool;
    // Read by the app row alone, to choose the length limit; parse itself refuses the structured
    // settings for a local destination.
    bool local;
};

using Table = kit::saver::SettingTable<Parsing>;

// One setting taken as it is written: a file or a name.
Table::Row textRow(kit::saver::SettingInfo info, std::string DestinationSettings::*member)
{
    // The value is stored unchecked. The member pointer is captured by value, so the row can
    // outlive this call.
    return {std::move(info), [member](Parsing& parsing, const std::string& value) {
                parsing.settings.*member = value;
            }};
}

const Table& settingTable()
{
    // Built on the first call and kept until the program ends, so references and row pointers
    // taken from it stay usable. The last string of each row is its group: parse compares it with
    // "tls" and "structured", so a group renamed here alone would no longer be refused where it
    // doesn't belong.
    static const Table table =
        Table{
            {{"facility", "FACILITY", "user", "the facility: a name logger(1) takes, or 0-23",
              "message"},
             [](Parsing& parsing, const std::string& value) {
                 parsing.settings.facility = DestinationSettings::parseFacility(value);
             }},
            {{"app", "NAME", "app", "the APP-NAME, or the tag on unix:", "message"},
             [](Parsing& parsing, const std::string& value) {
                 parsing.settings.app = checkedApp(value, parsing.local);
             }},
            {{"sd", "0", "1", "0: no structured data with the message's identifier", "structured"},
             [](Parsing& parsing, const std::string& value) {
                 if (value != "0" && value != "1") {
                     throw std::runtime_error("sd= takes 0 (no structured data) or 1, not " +
                                              kit::quoted(value));
                 }
                 parsing.settings.structuredData = value == "1";
             }},
            {{"enterprise", "NUMBER", DestinationSettings::defaultEnterprise,
              "the private enterprise number of the SD-ID, msg@NUMBER", "structured"},
             [](Parsing& parsing, const std::string& value) {
                 parsing.settings.enterprise = checkedEnterprise(value);
             }},
            textRow({"ca", "FILE", "", "the authorities to trust, PEM", "tls"},
                    &DestinationSettings::ca),
            textRow({"name", "NAME", "HOST", "the name the server's certificate must carry", "tls"},
                    &DestinationSettings::name),
            {{"fingerprint", "SHA256:HEX", "", "pins of the server's certificate, apart by ,",
              "tls"},
             [](Parsing& parsing, const std::string& value) {
                 // Pins are appended, so one setting can give several. A single bad pin throws and
                 // fails the whole parse.
                 for (const std::string& pin : split(value, ',')) {
                     parsing.settings.fingerprints.push_back(
                         DestinationSettings::parseFingerprint(pin));
                 }
             }},
            textRow({"cert", "FILE", "", "the client's certificate chain, PEM", "tls"},
                    &DestinationSettings::cert),
            textRow({"key", "FILE", "", "the client certificate's private key, PEM", "tls"},
                    &DestinationSettings::key),
        }
            .including(kit::spool::spoolSettingTable(), &Parsing::spool);
    return table;
}

} // namespace

DestinationSettings::Fingerprint DestinationSettings::parseFingerprint(const std::string& text)
{
    const std::string bad = "fingerprint \"" + text +
                            "\" is not a SHA-256 fingerprint (SHA256: and 64 hex digits, as "
                            "openssl x509 -noout -fingerprint -sha256 prints it)";
    std::string digits = text;
    const std::string prefix = "sha256:";
    // The prefix is compared in lower case on a copy, so "SHA256:" and "sha256:" both match. It
    // has to go before the search for colons, or its own colon would make run-together digits look
    // like the colon form.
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
    // For 32 bytes this is 95 characters with colons (32 * 3 - 1) or 64 without. The exact length
    // also keeps the loop's indexing in range: with colons the last pair starts at 31 * 3 = 93 and
    // ends at 94.
    if (digits.size() != (colons ? fingerprint.size() * 3 - 1 : fingerprint.size() * 2)) {
        throw std::runtime_error(bad);
    }
    for (std::size_t index = 0; index < fingerprint.size(); ++index) {
        const std::size_t first = index * step;
        const int high = hexValue(digits[first]);
        const int low = hexValue(digits[first + 1]);
        // No colon follows the last pair, where first + 2 is 95, the size itself, so the separator
        // is tested only while that index is inside the text.
        if (high < 0 || low < 0 ||
            (colons && first + 2 < digits.size() && digits[first + 2] != ':')) {
            throw std::runtime_error(bad);
        }
        // The first digit is the high half of the byte: "AF" gives 10 * 16 + 15 = 175.
        fingerprint.at(index) = static_cast<unsigned char>(high * hexBase + low);
    }
    return fingerprint;
}

int DestinationSettings::parseFacility(const std::string& text)
{
    for (std::size_t code = 0; code < facilityNames.size(); ++code) {
        // The index is the code, so "local0" gives 16. Without the empty test, an empty text would
        // match the unnamed entry at 12 and be accepted.
        if (text == facilityNames.at(code) && !text.empty()) {
            return static_cast<int>(code);
        }
    }
    // At most two digits reach std::stoi, so it can't overflow or throw. "07" gives 7, "24" falls
    // through to the error, and 12 to 15 are accepted as numbers although they have no names.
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

const kit::saver::SettingList& DestinationSettings::table()
{
    return settingTable();
}

DestinationSettings DestinationSettings::parse(const std::string& query, bool tls, bool local)
{
    // Starts from the member initialisers in the header: a key left out of the query keeps its
    // value there, such as facility 1.
    DestinationSettings settings;
    Parsing parsing{settings, {settings.spool, settings.spoolMax}, local};
    bool enterpriseGiven = false;
    for (const kit::net::Setting& setting : kit::net::parseSettings(query)) {
        const std::string& key = setting.key;
        // Remembers that the key was present, since the value can't tell: enterprise=32473 equals
        // the default and must still clash with sd=0.
        enterpriseGiven = enterpriseGiven || key == "enterprise";
        const kit::saver::SettingInfo* row = settingTable().info(key);
        // The group is tested before apply, so a setting in the wrong place is reported as such
        // and not for its value. An unknown key has no row, passes both tests and is left to
        // apply.
        if (row != nullptr && row->group == "tls" && !tls) {
            throw std::runtime_error(key + "= is a TLS setting, for tls:// and relp+tls://");
        }
        if (row != nullptr && row->group == "structured" && local) {
            throw std::runtime_error(key + "= is for the RFC 5424 forms: unix: sends the "
                                           "traditional format, which has no structured data");
        }
        settingTable().apply(parsing, setting);
    }
    // Without this the spool settings given in the query would be lost with the Parsing.
    settings.spool = parsing.spool.file;
    settings.spoolMax = parsing.spool.maxBytes;
    if (!settings.ca.empty() && !settings.fingerprints.empty()) {
        throw std::runtime_error("ca= and fingerprint= exclude each other: a pinned "
                                 "fingerprint replaces the authority's check");
    }
    if (!settings.structuredData && enterpriseGiven) {
        throw std::runtime_error("enterprise= names the structured data that sd=0 turns off: "
                                 "give one or the other");
    }
    // True when exactly one of the two is empty: both or neither may be given.
    if (settings.cert.empty() != settings.key.empty()) {
        throw std::runtime_error("cert= and key= go together: a client certificate needs its key");
    }
    return settings;
}

} // namespace savers::syslog::destination
