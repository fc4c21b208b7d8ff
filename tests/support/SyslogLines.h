#pragma once

#include <string>
#include <vector>

// What the tests of the syslog saver in the real program type and what they read back.

struct Entry {
    std::string text;
    std::string importance; // as typed; empty takes the base importance, Middle
};

// The dialogue's input for the entries, each text followed by its importance.
std::string typed(const std::vector<Entry>& entries);
// Each text typed with the base importance.
std::string typedAtBase(const std::vector<std::string>& texts);

// The texts of the lines a private rsyslogd received (Rsyslog::Line).
template <class Line>
std::vector<std::string> textsOf(const std::vector<Line>& lines)
{
    std::vector<std::string> texts;
    texts.reserve(lines.size());
    for (const Line& line : lines) {
        texts.push_back(line.text);
    }
    return texts;
}

// This machine's name, as the saver sends it in every message.
std::string hostName();
