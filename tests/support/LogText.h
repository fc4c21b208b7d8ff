#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

// Reading the default saver's log as its users would: lines of
// "YYYY-MM-DD HH:MM:SS.mmm <importance> <escaped text>", the text decoded by the rule the
// README gives ("\\" is a backslash, "\xhh" the byte hh).

// Throws std::runtime_error at a backslash that starts neither form.
std::string decodeText(const std::string& written);

struct LogLine {
    std::string importance;
    std::string written; // the text as it stands in the file
    std::string stamp;   // "YYYY-MM-DD HH:MM:SS.mmm", local time
};

// Whether text has the shape "YYYY-MM-DD HH:MM:SS.mmm", every 0 there a digit.
bool isTimeStamp(const std::string& text);

// The moment a log line's stamp names, read in this process's time zone.
std::chrono::system_clock::time_point stampTime(const std::string& stamp);

// Splits a whole log into its lines; throws std::runtime_error, quoting the line, when one is
// not of the form above or the log does not end in a newline.
std::vector<LogLine> parseLog(const std::string& content);

// The decoded texts of the log at path, in order.
std::vector<std::string> messagesIn(const std::string& path);

// True when content holds no byte below 0x20 but the newline, and no 0x7f.
bool isFreeOfControls(const std::string& content);

// One text, and what the saver must write for it.
struct EscapeCase {
    std::string name;
    std::string text;
    std::string written;
};

void PrintTo(const EscapeCase& param, std::ostream* out);
