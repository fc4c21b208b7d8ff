/*
 * Builds what a test types into the dialogue, two lines an entry, and looks up the machine's name.
 */
#include "tests/support/SyslogLines.h"

#include <unistd.h>

std::string typed(const std::vector<Entry>& entries)
{
    std::string input;
    for (const Entry& entry : entries) {
        // An entry {"a", ""} becomes "a\n\n": an empty importance still takes its own line, which
        // keeps texts and importances in step.
        input += entry.text + "\n" + entry.importance + "\n";
    }
    return input;
}

std::string typedAtBase(const std::vector<std::string>& texts)
{
    std::vector<Entry> entries;
    entries.reserve(texts.size());
    for (const std::string& text : texts) {
        entries.push_back({text, ""});
    }
    return typed(entries);
}

std::string hostName()
{
    std::string name(256, '\0');
    gethostname(name.data(), name.size() - 1);
    name.erase(name.find('\0')); // the last byte stays '\0', so there is one
    return name;
}
