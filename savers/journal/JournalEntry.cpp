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

std::string JournalEntry::of(const std::string& message, ISaver::ImportanceMessage importance,
                             std::int64_t firstSaveMicroseconds) const
{
    std::string entry;
    entry.reserve(message.size() + common.size() + 96);
    append(entry, "MESSAGE", message, true);
    append(entry, "PRIORITY", std::to_string(priority(importance)));
    append(entry, "IMPORTANCE", ISaver::ImportanceMessageToString(importance));
    append(entry, "FIRST_SAVE_USEC", std::to_string(firstSaveMicroseconds));
    entry += common;
    return entry;
}
