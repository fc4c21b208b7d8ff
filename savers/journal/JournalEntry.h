#pragma once

#include "include/app/ISaver.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace savers::journal {

// One entry in the journal's native protocol (systemd's JOURNAL_NATIVE_PROTOCOL): each field
// "NAME=value\n", or, binary-safe, "NAME\n", the value's length as 64 bits little-endian, the
// value and "\n".
class JournalEntry {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    // The fields every entry carries besides the message: SYSLOG_IDENTIFIER, then the user's.
    JournalEntry(const std::string& identifier, const Fields& userFields);

    // The whole entry for message: MESSAGE in the binary-safe form (any bytes go through as
    // they are), PRIORITY as the syslog saver's severity, SYSLOG_FACILITY=1 (user), IMPORTANCE,
    // FIRST_SAVE_USEC (microseconds since the epoch), MESSAGE_UUID (the message's identifier,
    // the same in every copy a retry sends) and the fields given at construction.
    [[nodiscard]] std::string of(const std::string& message, ISaver::ImportanceMessage importance,
                                 std::int64_t firstSaveMicroseconds,
                                 const std::string& messageId) const;

    // The same entry as what goes before the message's bytes and what goes after them, so
    // that a send can gather the message where it lies instead of copying it.
    struct Framed {
        std::string head;
        std::string tail;
    };
    [[nodiscard]] Framed around(const std::string& message, ISaver::ImportanceMessage importance,
                                std::int64_t firstSaveMicroseconds,
                                const std::string& messageId) const;

    // Low: informational (6), Middle: notice (5), High: warning (4), as the syslog saver.
    static int priority(ISaver::ImportanceMessage importance);

    // Appends one field; values with a line break take the binary-safe form, which MESSAGE
    // always does.
    static void append(std::string& entry, const std::string& name, const std::string& value,
                       bool binary = false);

private:
    std::string common; // the fields after the message's own, ready to append
};

} // namespace savers::journal
