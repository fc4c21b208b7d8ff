/*
 * Lays out one log message as the bytes of a journal entry, split into what goes before the
 * message and what goes after it. The constructor builds the fields that stay the same for every
 * message once, into common; around adds the ones that differ and appends common, and of joins the
 * two parts around a copy of the message. Nothing changes common after construction, so one object
 * serves many messages.
 */
#include "savers/journal/JournalEntry.h"

#include "kit/saver/Severity.h"

namespace savers::journal {

namespace {

// Room for the fields after the message: their names, a time of 16 digits and a UUID.
const std::size_t ownFieldsSize = 144;

// The length before a binary-safe value: 64 bits, little-endian.
void appendLength(std::string& entry, std::uint64_t length)
{
    const unsigned bitsPerByte = 8;
    const unsigned lowByte = 0xffU;
    for (unsigned i = 0; i < sizeof length; ++i) {
        // A length of 300 (0x12c) becomes 0x2c, 0x01 and then six zero bytes, whatever byte order
        // the machine has.
        entry.push_back(static_cast<char>((length >> (bitsPerByte * i)) & lowByte));
    }
}

} // namespace

JournalEntry::JournalEntry(const std::string& identifier, const Fields& userFields)
{
    append(common, "SYSLOG_FACILITY", "1");
    append(common, "SYSLOG_IDENTIFIER", identifier);
    for (const auto& [name, value] : userFields) {
        append(common, name, value);
    }
}

int JournalEntry::priority(ISaver::ImportanceMessage importance)
{
    return kit::severityOf(importance);
}

void JournalEntry::append(std::string& entry, const std::string& name, const std::string& value,
                          bool binary)
{
    entry += name;
    // In the "=" form the first line break ends the value, so the rest of a value such as "a\nb"
    // would be read as a further field.
    if (binary || value.find('\n') != std::string::npos) {
        entry += '\n';
        appendLength(entry, value.size());
    } else {
        entry += '=';
    }
    entry += value;
    entry += '\n';
}

JournalEntry::Framed JournalEntry::around(const std::string& message,
                                          ISaver::ImportanceMessage importance,
                                          std::int64_t firstSaveMicroseconds,
                                          const std::string& messageId) const
{
    Framed framed;
    // No "=" here: the head stops right after the length, so the message's bytes must follow
    // directly.
    framed.head = "MESSAGE\n";
    appendLength(framed.head, message.size());
    framed.tail.reserve(common.size() + ownFieldsSize);
    // Ends the MESSAGE field. It is not part of the length in the head, which counts the message's
    // bytes alone.
    framed.tail += '\n';
    append(framed.tail, "PRIORITY", std::to_string(priority(importance)));
    append(framed.tail, "IMPORTANCE", ISaver::ImportanceMessageToString(importance));
    append(framed.tail, "FIRST_SAVE_USEC", std::to_string(firstSaveMicroseconds));
    append(framed.tail, "MESSAGE_UUID", messageId);
    framed.tail += common;
    return framed;
}

std::string JournalEntry::of(const std::string& message, ISaver::ImportanceMessage importance,
                             std::int64_t firstSaveMicroseconds, const std::string& messageId) const
{
    const Framed framed = around(message, importance, firstSaveMicroseconds, messageId);
    return framed.head + message + framed.tail;
}

} // namespace savers::journal
