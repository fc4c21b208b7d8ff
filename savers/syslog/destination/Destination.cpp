/*
 * Turns the text of a syslog destination into a Destination holding its kind, its host and port or
 * socket path, and its settings, or throws std::runtime_error quoting that text. The prefix picks
 * the kind; URL forms then pass through one helper that cuts the settings off at the "?" and
 * another that splits host from port, while a unix: path is taken apart in parse itself. The
 * helpers fill one Destination in place and read its text for their messages, so the text has to
 * be stored before they run.
 */
#include "savers/syslog/destination/Destination.h"

#include "kit/saver/SaverForms.h"

#include <sys/un.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace savers::syslog::destination {

namespace {

const char* const acceptedForms =
    "use tcp://HOST:PORT, udp://HOST:PORT, relp://HOST:PORT or unix:PATH "
    "(an IPv6 address in brackets, as in tcp://[::1]:514), or over TLS tls://HOST[:PORT] "
    "(port 6514 by default) or relp+tls://HOST:PORT, each with optional ?KEY=VALUE&... settings";

const std::uint16_t tlsPort = 6514;

std::runtime_error invalid(const std::string& text, const std::string& why)
{
    return std::runtime_error("invalid syslog destination \"" + text + "\" (" + why +
                              "): " + acceptedForms);
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    // compare clamps the count to the text's length, so a text shorter than the prefix is simply
    // unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::runtime_error invalidSettings(const std::string& text, const std::string& why)
{
    // The keys listed come from the table, but which destinations take each group is spelled out
    // here and must be kept in step with the parser by hand.
    const kit::saver::SettingList& table = DestinationSettings::table();
    return std::runtime_error("invalid syslog destination \"" + text + "\" (" + why +
                              "): the settings are " + table.accepted({"message"}) +
                              " on every destination, " + table.accepted({"structured"}) +
                              " on every destination but unix:, " + table.accepted({"tls"}) +
                              " on tls:// and relp+tls://, and " + table.accepted({"spool"}) +
                              " on every destination but udp://, after a ? and joined by &");
}

// A unix: path may hold a "?": settings there begin only with a key that unix: takes.
std::size_t unixSettings(const std::string& path)
{
    // npos is the largest size_t, so min keeps the earliest match and a key that is not found
    // changes nothing. With spool as a key, "/run/a?b?spool=x" gives 8: the "?" at 6 stays in the
    // path.
    std::size_t first = std::string::npos;
    for (const kit::saver::SettingInfo& row : DestinationSettings::table().infos()) {
        if (row.group != "tls") {
            first = std::min(first, path.find("?" + row.key + "="));
        }
    }
    return first;
}

DestinationSettings parsedSettings(const std::string& text, const std::string& query, bool tls,
                                   bool local = false)
{
    try {
        return DestinationSettings::parse(query, tls, local);
    } catch (const std::exception& error) {
        // Rethrown so that the message also quotes the destination and lists the settings.
        throw invalidSettings(text, error.what());
    }
}

std::uint16_t parsePort(const std::string& text, const std::string& digits)
{
    const std::size_t maxDigits = 5;
    const unsigned long maxPort = 65535;
    // Checked before stoul, which would accept a sign or leading blanks and throw its own
    // exception on overflow. Five digits always fit: "99999" passes here and fails the range check
    // below, while "00514" is taken as 514.
    if (digits.empty() || digits.size() > maxDigits ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        throw invalid(text, "the port must be a number from 1 to 65535");
    }
    const unsigned long port = std::stoul(digits);
    if (port == 0 || port > maxPort) {
        throw invalid(text, "the port must be a number from 1 to 65535");
    }
    return static_cast<std::uint16_t>(port);
}

// A defaultPort of 0 means the port is required.
void parseHostAndPort(Destination& destination, const std::string& rest, std::uint16_t defaultPort)
{
    const std::string& text = destination.text;
    std::string portText;
    if (startsWith(rest, "[")) {
        const std::size_t close = rest.find(']');
        // A bracket closing at index 1 is "[]", an empty address.
        if (close == std::string::npos || close == 1) {
            throw invalid(text, "an IPv6 address needs its closing bracket");
        }
        destination.host = rest.substr(1, close - 1);
        destination.bracketed = true;
        if (defaultPort != 0 && close + 1 == rest.size()) {
            destination.port = defaultPort;
            return;
        }
        // When the text ends at the bracket, close + 1 equals its size, which compare allows: the
        // empty remainder differs from ":" and the port is reported missing.
        if (rest.compare(close + 1, 1, ":") != 0) {
            throw invalid(text, "no port");
        }
        portText = rest.substr(close + 2);
    } else {
        // The last colon splits host from port, so an unbracketed "::1:514" leaves "::1" as the
        // host, which the check for ":" below refuses.
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos && defaultPort == 0) {
            throw invalid(text, "no port");
        }
        // Without a colon the count is npos, and the whole rest becomes the host.
        destination.host = rest.substr(0, colon);
        if (destination.host.empty()) {
            throw invalid(text, "no host");
        }
        if (destination.host.find_first_of(":[]/ ") != std::string::npos) {
            throw invalid(text, "a host name or IPv4 address, or an IPv6 address in brackets");
        }
        if (colon == std::string::npos) {
            destination.port = defaultPort;
            return;
        }
        // A colon with nothing after it gives an empty port, which parsePort refuses even where a
        // default exists.
        portText = rest.substr(colon + 1);
    }
    destination.port = parsePort(text, portText);
}

// The rest of a destination whose kind its scheme (prefix) gave: settings, host and port.
void parseUrl(Destination& destination, const std::string& prefix)
{
    using Kind = Destination::Kind;
    const std::string& text = destination.text;
    const bool tls = destination.kind == Kind::Tls || destination.kind == Kind::RelpTls;
    std::string rest = text.substr(prefix.size());
    const std::size_t question = rest.find('?');
    if (question != std::string::npos) {
        const std::string query = rest.substr(question + 1);
        destination.settings = parsedSettings(text, query, tls);
        // Checked here because the settings parser is told only whether TLS is used, not that the
        // kind is UDP.
        if (destination.kind == Kind::Udp && !destination.settings.spool.empty()) {
            throw invalidSettings(text, "spool= needs a destination that hears "
                                        "whether a message was taken; udp:// "
                                        "hears nothing");
        }
        destination.settingsAt = prefix.size() + question;
        // Cut before the search for "@", so that one inside a setting's value is not refused.
        rest.erase(question);
    }
    // A URL's user information has no meaning here, and taken as part of the host it would
    // be looked up as a name.
    if (rest.find('@') != std::string::npos) {
        throw invalid(text, "no USER@ before the host");
    }
    parseHostAndPort(destination, rest, destination.kind == Kind::Tls ? tlsPort : 0);
}

} // namespace

Destination Destination::parse(const std::string& text)
{
    Destination destination;
    destination.text = text;
    struct Scheme {
        const char* prefix;
        Kind kind;
    };
    const std::array<Scheme, 5> schemes = {{{"tcp://", Kind::Tcp},
                                            {"udp://", Kind::Udp},
                                            {"relp://", Kind::Relp},
                                            {"tls://", Kind::Tls},
                                            {"relp+tls://", Kind::RelpTls}}};
    // No prefix begins with another, so the order of the table does not matter.
    for (const auto& scheme : schemes) {
        if (startsWith(text, scheme.prefix)) {
            destination.kind = scheme.kind;
            parseUrl(destination, scheme.prefix);
            return destination;
        }
    }
    const std::string unixPrefix = "unix:";
    if (startsWith(text, unixPrefix)) {
        destination.kind = Kind::Unix;
        destination.path = text.substr(unixPrefix.size());
        const std::size_t question = unixSettings(destination.path);
        if (question != std::string::npos) {
            destination.settings =
                parsedSettings(text, destination.path.substr(question + 1), false, true);
            destination.settingsAt = unixPrefix.size() + question;
            // Done last, since the query is copied out of the same string.
            destination.path.erase(question);
        }
        if (destination.path.empty()) {
            throw invalid(text, "no socket path");
        }
        // Equal length is refused too, leaving room for the terminating null; settings are already
        // cut off and do not count.
        if (destination.path.size() >= sizeof(sockaddr_un::sun_path)) {
            throw invalid(text, "the socket path is longer than " +
                                    std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
        }
        return destination;
    }
    // Another saver's argument: the wrong libsaver.so is linked, which this saver's forms
    // would not tell.
    kit::refuseOtherSaversArgument(text, "syslog", APP_SAVER_DIR);
    throw invalid(text, "unknown form");
}

} // namespace savers::syslog::destination
