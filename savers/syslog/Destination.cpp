/*
 * Turns the destination argument into a Destination by matching its prefix, then splitting the
 * rest into host and port or taking it whole as a socket path. Destination::parse stores the text
 * before anything else, because parseHostAndPort quotes it from there in its errors. Every refusal
 * is built by invalid(), so each message ends with the accepted forms.
 */
#include "Destination.h"

#include <sys/un.h>

#include <array>
#include <stdexcept>

namespace {

const char* const acceptedForms =
    "use tcp://HOST:PORT, udp://HOST:PORT, relp://HOST:PORT or unix:PATH "
    "(an IPv6 address in brackets, as in tcp://[::1]:514)";

std::runtime_error invalid(const std::string& text, const std::string& why)
{
    return std::runtime_error("invalid syslog destination \"" + text + "\" (" + why +
                              "): " + acceptedForms);
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    // compare() cuts the range to the text's length, so a text shorter than the prefix is simply
    // unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::uint16_t parsePort(const std::string& text, const std::string& digits)
{
    const std::size_t maxDigits = 5;
    const unsigned long maxPort = 65535;
    // Five digits at most keep std::stoul in range, and the digit check refuses the signs and
    // leading spaces it would accept. "00514" passes as 514.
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

void parseHostAndPort(Destination& destination, const std::string& rest)
{
    const std::string& text = destination.text;
    std::string portText;
    if (startsWith(rest, "[")) {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos || close == 1) {
            throw invalid(text, "an IPv6 address needs its closing bracket");
        }
        destination.host = rest.substr(1, close - 1);
        destination.bracketed = true;
        // In "[::1]:514" close is 4, so the colon is at 5 and the port starts at 6. When the
        // bracket ends the text, compare() sees an empty string and the port counts as missing.
        if (rest.compare(close + 1, 1, ":") != 0) {
            throw invalid(text, "no port");
        }
        portText = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            throw invalid(text, "no port");
        }
        destination.host = rest.substr(0, colon);
        if (destination.host.empty()) {
            throw invalid(text, "no host");
        }
        // The split is at the last colon, so an unbracketed "::1:514" leaves "::1" here and is
        // refused for its colons.
        if (destination.host.find_first_of(":[]/ ") != std::string::npos) {
            throw invalid(text, "a host name or IPv4 address, or an IPv6 address in brackets");
        }
        portText = rest.substr(colon + 1);
    }
    destination.port = parsePort(text, portText);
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
    const std::array<Scheme, 3> schemes = {
        {{"tcp://", Kind::Tcp}, {"udp://", Kind::Udp}, {"relp://", Kind::Relp}}};
    for (const auto& scheme : schemes) {
        if (startsWith(text, scheme.prefix)) {
            destination.kind = scheme.kind;
            parseHostAndPort(destination, text.substr(std::string(scheme.prefix).size()));
            return destination;
        }
    }
    const std::string unixPrefix = "unix:";
    if (startsWith(text, unixPrefix)) {
        destination.kind = Kind::Unix;
        destination.path = text.substr(unixPrefix.size());
        if (destination.path.empty()) {
            throw invalid(text, "no socket path");
        }
        // One byte of sun_path is kept for the closing NUL: an array of 108 bytes takes a path of
        // at most 107.
        if (destination.path.size() >= sizeof(sockaddr_un::sun_path)) {
            throw invalid(text, "the socket path is longer than " +
                                    std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
        }
        return destination;
    }
    throw invalid(text, "unknown form");
}
