#include "JournalEntry.h"

namespace {

void appendLength(std::string& entry, std::uint64_t length)
{
    const int bytes = 8;
    for (int i = 0; i < bytes; ++i) {
        entry.push_back(static_cast<char>((length >> (8 * i)) & 0xffU));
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
    switch (importance) {
    case ISaver::Low:
        return 6;
    case ISaver::Middle:
        return 5;
    case ISaver::High:
        return 4;
    }
    return 6;
}

void JournalEntry::append(std::string& entry, const std::string& name, const std::string& value,
                          bool binary)
{
    entry += name;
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
                                          std::int64_t firstSaveMicroseconds) const
{
    Framed framed;
    framed.head = "MESSAGE\n";
    appendLength(framed.head, message.size());
    framed.tail.reserve(common.size() + 96);
    framed.tail += '\n';
    append(framed.tail, "PRIORITY", std::to_string(priority(importance)));
    append(framed.tail, "IMPORTANCE", ISaver::ImportanceMessageToString(importance));
    append(framed.tail, "FIRST_SAVE_USEC", std::to_string(firstSaveMicroseconds));
    framed.tail += common;
    return framed;
}

std::string JournalEntry::of(const std::string& message, ISaver::ImportanceMessage importance,
                             std::int64_t firstSaveMicroseconds) const
{
    const Framed framed = around(message, importance, firstSaveMicroseconds);
    return framed.head + message + framed.tail;
}
