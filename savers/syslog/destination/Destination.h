#pragma once

#include "savers/syslog/destination/DestinationSettings.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace savers::syslog::destination {

// Where the syslog saver sends its messages, as named by the program's first argument:
// tcp://HOST:PORT, udp://HOST:PORT, relp://HOST:PORT (HOST may be an IPv6 literal in
// brackets) or unix:PATH; over TLS tls://HOST[:PORT] (6514 by default) or
// relp+tls://HOST:PORT, each with optional settings after a "?".
struct Destination {
    enum class Kind { Tcp, Udp, Relp, Unix, Tls, RelpTls };

    Kind kind = Kind::Tcp;
    std::string host; // without the brackets of an IPv6 literal
    bool bracketed = false;
    std::uint16_t port = 0;
    std::string path; // unix: only
    std::string text; // as given, for error messages
    DestinationSettings settings;
    std::size_t settingsAt = std::string::npos; // where "?" begins them in text

    // The text without its settings: what errors at delivery name.
    [[nodiscard]] std::string name() const { return text.substr(0, settingsAt); }

    // Throws std::runtime_error naming the accepted forms when text is none of them.
    static Destination parse(const std::string& text);
};

} // namespace savers::syslog::destination
