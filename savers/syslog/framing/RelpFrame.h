#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace savers::syslog::framing {

// One RELP frame, "TXNR SP COMMAND SP DATALEN [SP DATA] LF".
struct RelpFrame {
    unsigned long txnr = 0;
    std::string command;
    std::string data;

    [[nodiscard]] std::string encode() const;
};

// Collects bytes from the server and takes complete frames out of them.
class RelpReader {
public:
    void add(const char* bytes, std::size_t size) { pending.append(bytes, size); }

    // The next complete frame, or nothing while it has not all arrived. Throws
    // std::runtime_error when the bytes are not a RELP frame.
    std::optional<RelpFrame> next();

private:
    std::string pending;
};

} // namespace savers::syslog::framing
