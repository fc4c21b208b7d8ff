/*
 * Turns the saver's argument into a NatsDestination, or throws a std::runtime_error that shows the
 * forms or settings it would accept. parse cuts the text into scheme, servers, subject and query;
 * the address helpers check the first parts, and one static table of rows checks each setting and
 * writes it into the destination. Rules that join several settings wait until the whole query is
 * read, since settings may come in any order. The same table also supplies the list of settings in
 * error messages. label and subjectMatches work on the results: a printable name for a
 * destination, and a token by token test of a subject against a pattern.
 */
#include "savers/nats/NatsDestination.h"

#include "kit/net/Settings.h"
#include "kit/saver/SaverForms.h"
#include "kit/saver/SettingTable.h"
#include "kit/saver/Size.h"

#include <cctype>
#include <limits>
#include <stdexcept>
#include <utility>

namespace savers::nats {

namespace {

const char* const acceptedForms =
    "use nats://HOST[:PORT][,HOST[:PORT]...]/SUBJECT (port 4222 by default, an IPv6 address in "
    "brackets, as in nats://[::1]/events) or tls://... over TLS, followed by "
    "?stream=NAME and optional settings joined by &";
// Builds the error without throwing it, so that callers write throw invalid(...) and the end of
// the path shows at the call. It quotes the whole argument, so text that may hold a secret must be
// refused before this is used.
std::runtime_error invalid(const std::string& text, const std::string& why)
{
    return std::runtime_error("invalid NATS destination \"" + text + "\" (" + why +
                              "): " + acceptedForms);
}

// The counterpart of invalid for the part after the ?: it lists the settings from the table
// itself, so a new row appears in the message without a change here.
std::runtime_error invalidSetting(const std::string& text, const std::string& why)
{
    const kit::saver::SettingList& table = NatsDestination::table();
    return std::runtime_error("invalid NATS destination \"" + text + "\" (" + why +
                              "): the settings are " + table.accepted({"", "spool"}, ", ") +
                              ", and on tls:// " + table.accepted({"tls"}));
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    // compare clips the count to the text's length, so a text shorter than the prefix is unequal
    // and does not throw.
    return text.compare(0, prefix.size(), prefix) == 0;
}

int parsePort(const std::string& text, const std::string& digits)
{
    const std::size_t maxDigits = 5;
    const long maxPort = 65535;
    // These checks come before std::stol: digits alone rule out signs and spaces, which stol would
    // take, and five of them at most (99999) cannot overflow a long. An empty port, as in "host:",
    // is refused here too.
    if (digits.empty() || digits.size() > maxDigits ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        throw invalid(text, "the port must be a number from 1 to 65535");
    }
    const long port = std::stol(digits);
    if (port < 1 || port > maxPort) {
        throw invalid(text, "the port must be a number from 1 to 65535");
    }
    return static_cast<int>(port);
}

// One HOST[:PORT] of the list, as libnats takes it.
std::string serverUrl(const std::string& text, bool tls, const std::string& host)
{
    std::string name;
    std::string rest;
    // The brackets stay in the name, because an IPv6 address has colons of its own: "[::1]:4223"
    // gives the name "[::1]" and the rest ":4223". A close of 1 is the empty "[]".
    if (startsWith(host, "[")) {
        const std::size_t close = host.find(']');
        if (close == std::string::npos || close == 1) {
            throw invalid(text, "an IPv6 address needs its closing bracket");
        }
        name = host.substr(0, close + 1);
        rest = host.substr(close + 1);
    } else {
        // The first colon ends the name, so an IPv6 address without brackets fails later: "::1"
        // leaves an empty name, and "fe80::1" leaves ":1" as its port, which parsePort refuses.
        const std::size_t colon = host.find(':');
        name = host.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : host.substr(colon);
    }
    if (name.empty()) {
        throw invalid(text, "a server has no host");
    }
    for (const char letter : name) {
        // The cast matters: std::iscntrl and std::isspace have undefined behaviour for a negative
        // char, which a byte above 127 can be.
        const auto byte = static_cast<unsigned char>(letter);
        if (std::iscntrl(byte) != 0 || std::isspace(byte) != 0 || letter == '/' || letter == '?' ||
            letter == '#') {
            throw invalid(text, "the host \"" + name + "\" holds a character no host name has");
        }
    }
    int port = NatsDestination::defaultPort;
    if (!rest.empty()) {
        // Only the bracketed form can get here without a colon, as in "[::1]x"; in the other form
        // the rest begins at the colon found.
        if (rest[0] != ':') {
            throw invalid(text, "after an IPv6 address's bracket only :PORT may follow");
        }
        port = parsePort(text, rest.substr(1));
    }
    return (tls ? "tls://" : "nats://") + name + ":" + std::to_string(port);
}

void checkSubject(const std::string& text, const std::string& subject)
{
    if (subject.empty()) {
        throw invalid(text, "the subject is missing after the servers' /");
    }
    for (const std::string& token : kit::net::split(subject, '.')) {
        if (token.empty()) {
            throw invalid(text, "the subject \"" + subject + "\" has an empty token");
        }
    }
    for (const char letter : subject) {
        const auto byte = static_cast<unsigned char>(letter);
        // Refused anywhere in the subject, not only as a whole token, so "a.b*" fails as "a.*"
        // does.
        if (letter == '*' || letter == '>') {
            throw invalid(text, "the subject \"" + subject +
                                    "\" holds a wildcard; messages go to one subject");
        }
        if (std::iscntrl(byte) != 0 || std::isspace(byte) != 0) {
            throw invalid(text, "the subject \"" + subject + "\" holds a space or control");
        }
    }
}

// Throws a plain reason, which parse wraps with the argument and the settings. An empty name
// passes this loop; parse refuses it once all settings are read.
void checkStreamName(const std::string& name)
{
    for (const char letter : name) {
        const auto byte = static_cast<unsigned char>(letter);
        if (letter == '.' || letter == '*' || letter == '>' || letter == '/' || letter == '\\' ||
            std::iscntrl(byte) != 0 || std::isspace(byte) != 0) {
            throw std::runtime_error("the stream name \"" + name +
                                     "\" holds a character a stream name cannot have "
                                     "(. * > / \\, a space or a control)");
        }
    }
}

// A whole number of seconds, or of minutes, hours or days (s, m, h, d after it).
std::int64_t parseAge(const std::string& key, const std::string& value)
{
    const std::string bad =
        key + "=" + value + " is not an age (a whole number with s, m, h or d after it)";
    // The index of the first character that is no digit is also the number of digits. For "90m" it
    // is 2, the unit is value[2], and the result is 90 * 60 = 5400 seconds.
    const std::size_t digits = value.find_first_not_of("0123456789");
    const std::size_t maxDigits = 9;
    // In turn: no number ("m"), no unit ("90"), something after the unit ("1h30m"), and too many
    // digits.
    if (digits == 0 || digits == std::string::npos || digits + 1 != value.size() ||
        digits > maxDigits) {
        throw std::runtime_error(bad);
    }
    const std::int64_t minute = 60;
    const std::int64_t hoursPerDay = 24;
    std::int64_t unit = 1;
    switch (value[digits]) {
    case 's':
        break;
    case 'm':
        unit = minute;
        break;
    case 'h':
        unit = minute * minute;
        break;
    case 'd':
        unit = minute * minute * hoursPerDay;
        break;
    default:
        throw std::runtime_error(bad);
    }
    // Nine digits at most keep this in range: 999999999 days is about 8.6e13 seconds, far below
    // what 64 bits hold.
    const std::int64_t age = std::stoll(value.substr(0, digits)) * unit;
    // Only zero, as in "0s", can fail here, since a minus sign is no digit and was refused above.
    if (age <= 0) {
        throw std::runtime_error(key + "= must be more than 0");
    }
    return age;
}

using Table = kit::saver::SettingTable<NatsDestination>;

// One setting taken as it is written: a file (read at start) or a name.
Table::Row textRow(kit::saver::SettingInfo info, std::string NatsDestination::*member)
{
    // The pointer to member is captured by value, because the function outlives this call inside
    // the static table.
    return {std::move(info), [member](NatsDestination& destination, const std::string& value) {
                destination.*member = value;
            }};
}

// The rows of the stream's settings mark what they set in named: an existing stream must have
// those, and is taken as it is in the others.
const Table& settingTable()
{
    // Built at the first call and kept until the program ends, so references to it, such as the
    // one NatsDestination::table() returns, stay valid.
    static const Table table =
        Table{
            {{"stream", "NAME", "", "the stream that must capture the subject (required)"},
             [](NatsDestination& destination, const std::string& value) {
                 checkStreamName(value);
                 destination.stream = value;
             }},
            {{"replicas", "N", "1", "1 to 5: the copies of a stream the saver makes"},
             [](NatsDestination& destination, const std::string& value) {
                 const int most = 5;
                 // One character from '1' to '5' is the whole check, so "05" and "+3" are refused
                 // and subtracting '0' below gives the number.
                 if (value.size() != 1 || value[0] < '1' || value[0] > '0' + most) {
                     throw std::runtime_error("replicas=" + value + " is not a number from 1 to 5");
                 }
                 destination.replicas = value[0] - '0';
                 destination.named.replicas = true;
             }},
            {{"max_bytes", "SIZE", "", "the most a stream the saver makes keeps"},
             [](NatsDestination& destination, const std::string& value) {
                 destination.maxBytes = kit::parseSize("max_bytes", value);
                 destination.named.maxBytes = true;
             }},
            {{"max_age", "AGE", "", "the longest a stream the saver makes keeps a message"},
             [](NatsDestination& destination, const std::string& value) {
                 destination.maxAgeSeconds = parseAge("max_age", value);
                 destination.named.maxAge = true;
             }},
            {{"storage", "file|memory", "file",
              "where a stream the saver makes keeps its messages"},
             [](NatsDestination& destination, const std::string& value) {
                 // With other words refused here, whatever is not "file" below must be "memory".
                 if (value != "file" && value != "memory") {
                     throw std::runtime_error("storage=" + value + " is neither file nor memory");
                 }
                 destination.storage = value == "file" ? NatsDestination::Storage::File
                                                       : NatsDestination::Storage::Memory;
                 destination.named.storage = true;
             }},
            {{"duplicate_window", "AGE", "2m",
              "how long a stream the saver makes remembers an identifier (the server's default)"},
             [](NatsDestination& destination, const std::string& value) {
                 destination.duplicateWindowSeconds = parseAge("duplicate_window", value);
                 destination.named.duplicateWindow = true;
             }},
            textRow({"creds", "FILE", "", "a NATS credentials file: the user's JWT and NKey seed"},
                    &NatsDestination::creds),
            textRow({"user", "NAME", "", "a user, with password_file="}, &NatsDestination::user),
            textRow({"password_file", "FILE", "", "the file that holds the user's password", "",
                     "with"},
                    &NatsDestination::passwordFile),
            textRow({"token_file", "FILE", "", "the file that holds a token"},
                    &NatsDestination::tokenFile),
            textRow({"nkey", "SEED_FILE", "", "the file that holds a user's NKey seed"},
                    &NatsDestination::nkey),
            textRow({"ca", "FILE", "", "the authorities to trust, PEM", "tls"},
                    &NatsDestination::ca),
            textRow({"name", "NAME", "HOST", "the name the server's certificate must carry", "tls"},
                    &NatsDestination::name),
            textRow({"cert", "FILE", "", "the client's certificate chain, PEM", "tls"},
                    &NatsDestination::cert),
            textRow({"key", "FILE", "", "the client certificate's private key, PEM", "tls"},
                    &NatsDestination::key),
        }
            .including(kit::spool::spoolSettingTable(), &NatsDestination::spool);
    return table;
}

// Reads destination.tls, so parse must have set it from the scheme before the first setting. A key
// with no row skips the TLS test and is left to the table's apply.
void applySetting(NatsDestination& destination, const kit::net::Setting& setting)
{
    const kit::saver::SettingInfo* row = settingTable().info(setting.key);
    if (row != nullptr && row->group == "tls" && !destination.tls) {
        throw std::runtime_error(setting.key + "= is a TLS setting, for tls://");
    }
    settingTable().apply(destination, setting);
}

// A user goes with a password; and one way to log in at most, since the server takes one.
void checkLogin(const NatsDestination& destination)
{
    // The two differ in being empty exactly when one is given without the other.
    if (destination.user.empty() != destination.passwordFile.empty()) {
        throw std::runtime_error("user= and password_file= go together: the user's name and the "
                                 "file that holds the password");
    }
    // password_file= is not counted, since the check above ties it to user=. A count of zero is
    // accepted: no login.
    const int ways = static_cast<int>(!destination.creds.empty()) +
                     static_cast<int>(!destination.user.empty()) +
                     static_cast<int>(!destination.tokenFile.empty()) +
                     static_cast<int>(!destination.nkey.empty());
    if (ways > 1) {
        throw std::runtime_error("creds=, user= with password_file=, token_file= and nkey= are "
                                 "ways to log in: give one of them");
    }
}

} // namespace

const kit::saver::SettingList& NatsDestination::table()
{
    return settingTable();
}

// The order of steps matters: the scheme decides tls, which serverUrl and applySetting read, and
// the @ test precedes every check that quotes the servers.
NatsDestination NatsDestination::parse(const std::string& text)
{
    NatsDestination destination;
    std::string scheme;
    if (startsWith(text, "nats://")) {
        scheme = "nats://";
    } else if (startsWith(text, "tls://")) {
        scheme = "tls://";
        destination.tls = true;
    } else {
        // Another saver's argument: the wrong libsaver.so is linked, which this saver's forms
        // would not tell.
        kit::refuseOtherSaversArgument(text, "nats", APP_SAVER_DIR);
        throw invalid(text, "it starts with neither nats:// nor tls://");
    }
    const std::size_t question = text.find('?');
    const std::string address = text.substr(scheme.size(), question - scheme.size());
    const std::string query = question == std::string::npos ? "" : text.substr(question + 1);
    const std::size_t slash = address.find('/');
    const std::string hosts = address.substr(0, slash);
    // Only the part before the first slash is searched, so a subject may hold an @. The message
    // leaves the argument out, unlike invalid, so as not to repeat the secret.
    if (hosts.find('@') != std::string::npos) {
        throw std::runtime_error(
            "invalid NATS destination (it holds a user, password or token before an @, which "
            "anyone on this machine can read in ps): put the secret in a file that only you can "
            "read, and name it: a NATS credentials file with creds=FILE, a password with "
            "user=NAME&password_file=FILE, a token with token_file=FILE, or an NKey seed with "
            "nkey=SEED_FILE");
    }
    if (slash == std::string::npos) {
        throw invalid(text, "the subject is missing: add /SUBJECT after the servers");
    }
    for (const std::string& host : kit::net::split(hosts, ',')) {
        destination.servers.push_back(serverUrl(text, destination.tls, host));
    }
    destination.subject = address.substr(slash + 1);
    checkSubject(text, destination.subject);
    // Errors from settings carry only their reason, and the catch adds the argument and the list
    // of settings. Address errors are thrown before this block, already complete, so they are not
    // wrapped a second time.
    try {
        if (!query.empty()) {
            for (const kit::net::Setting& setting : kit::net::parseSettings(query)) {
                applySetting(destination, setting);
            }
        }
        if (destination.stream.empty()) {
            throw std::runtime_error("stream=NAME is missing: the stream that captures the "
                                     "subject, made when it does not exist");
        }
        if (destination.cert.empty() != destination.key.empty()) {
            throw std::runtime_error(
                "cert= and key= go together: a client certificate needs its key");
        }
        checkLogin(destination);
        // Compared only when both were given, so a default never causes this refusal.
        // duplicate_window=2h with max_age=1h is 7200 > 3600 and fails; equal ages pass.
        if (destination.named.duplicateWindow && destination.named.maxAge &&
            destination.duplicateWindowSeconds > destination.maxAgeSeconds) {
            throw std::runtime_error("duplicate_window= is longer than max_age=, which the "
                                     "servers refuse: a stream cannot remember an identifier "
                                     "longer than it keeps the message");
        }
    } catch (const std::runtime_error& error) {
        throw invalidSetting(text, error.what());
    }
    return destination;
}

std::string NatsDestination::label() const
{
    std::string text;
    for (const std::string& server : servers) {
        text += text.empty() ? server : "," + server.substr(server.find("//") + 2);
    }
    return text + "/" + subject;
}

// Follows NATS wildcards: "orders.*" matches "orders.eu" but not "orders.eu.new", while "orders.>"
// matches both but not "orders" alone.
bool subjectMatches(const std::string& pattern, const std::string& subject)
{
    const std::vector<std::string> want = kit::net::split(pattern, '.');
    const std::vector<std::string> have = kit::net::split(subject, '.');
    for (std::size_t index = 0; index < want.size(); ++index) {
        // Decides at once, without looking at later pattern tokens: > needs at least one subject
        // token at its place.
        if (want[index] == ">") {
            return index < have.size();
        }
        // The length test comes first, to keep have[index] in range when the subject is shorter
        // than the pattern.
        if (index >= have.size() || (want[index] != "*" && want[index] != have[index])) {
            return false;
        }
    }
    // Every pattern token has matched by now, but the subject may have more, as "a.b" has for the
    // pattern "a".
    return want.size() == have.size();
}

} // namespace savers::nats
