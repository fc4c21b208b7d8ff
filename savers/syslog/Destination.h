#pragma once

#include <cstdint>
#include <string>

// Where the syslog saver sends its messages, as named by the program's first argument:
// tcp://HOST:PORT, udp://HOST:PORT, relp://HOST:PORT (HOST may be an IPv6 literal in
// brackets) or unix:PATH.
struct Destination {
    enum class Kind { Tcp, Udp, Relp, Unix };

    Kind kind = Kind::Tcp;
    std::string host; // without the brackets of an IPv6 literal
    bool bracketed = false;
    std::uint16_t port = 0;
    std::string path; // unix: only
    std::string text; // as given, for error messages

    // Throws std::runtime_error naming the accepted forms when text is none of them.
    static Destination parse(const std::string& text);
};
