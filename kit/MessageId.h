#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kit {

// A message's identifier, made once when a saver or its spool first takes the message and
// kept across retries and restarts, so that the place that stores it can drop a second copy.
// A UUID of version 7 (RFC 9562): 48 bits of Unix milliseconds, then a 12-bit counter within
// the millisecond (method 1 of its section 6.2) and 62 random bits, so that identifiers made
// one after another sort in the order they were made.
struct MessageId {
    static constexpr std::size_t size = 16; // bytes, as every UUID
    std::array<unsigned char, size> bytes{};

    // The canonical text form, "xxxxxxxx-xxxx-7xxx-yxxx-xxxxxxxxxxxx", lower case.
    [[nodiscard]] std::string text() const;
    // The 16 bytes as a string, for a column or a header that takes bytes.
    [[nodiscard]] std::string binary() const;
    // Reads the text form back; throws std::runtime_error for anything else.
    static MessageId parse(const std::string& text);

    bool operator==(const MessageId& other) const { return bytes == other.bytes; }
    bool operator<(const MessageId& other) const { return bytes < other.bytes; }
};

// Makes identifiers in increasing order, also when the clock stands still or steps back
// (the counter, then the time it last used, carry on). Not shared between threads: each
// user owns one.
class MessageIdSource {
public:
    MessageIdSource();

    MessageId next();
    // As next(), for a message first taken at now (a test's clock).
    MessageId next(std::chrono::system_clock::time_point now);

private:
    std::uint64_t lastMillis = 0;
    std::uint32_t counter = 0;
    std::uint64_t randomState = 0;
};

} // namespace kit
