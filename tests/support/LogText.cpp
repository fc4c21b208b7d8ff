/*
 * Takes a log apart strictly and turns its escaped texts back into bytes, throwing on malformed
 * input instead of skipping it. parseLog cuts the content at newlines and gives each piece to
 * parseLine, which checks the stamp with isTimeStamp. The text stays escaped in LogLine until
 * decodeText is called on it, as messagesIn does.
 */
#include "tests/support/LogText.h"

#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <ctime>
#include <stdexcept>

namespace {

bool isLowerHex(char digit)
{
    return std::isdigit(static_cast<unsigned char>(digit)) != 0 || (digit >= 'a' && digit <= 'f');
}

LogLine parseLine(const std::string& line)
{
    const std::size_t stamp = std::string("0000-00-00 00:00:00.000").size();
    const std::size_t gap = line.find(' ', stamp + 1);
    // The size test comes first, as line[stamp] is read only when the line is longer than the 23
    // characters of a stamp.
    if (line.size() <= stamp || !isTimeStamp(line.substr(0, stamp)) || line[stamp] != ' ' ||
        gap == std::string::npos) {
        throw std::runtime_error("not a log line: \"" + line.substr(0, 200) + "\"");
    }
    // With a 23-character stamp and "High", the importance starts at 24 and gap is 28. The text
    // runs from 29 to the end, so it may hold spaces or be empty.
    LogLine parsed{line.substr(stamp + 1, gap - stamp - 1), line.substr(gap + 1),
                   line.substr(0, stamp)};
    if (parsed.importance != "Low" && parsed.importance != "Middle" &&
        parsed.importance != "High") {
        throw std::runtime_error("no importance in the log line \"" + line.substr(0, 200) + "\"");
    }
    return parsed;
}

} // namespace

bool isTimeStamp(const std::string& text)
{
    const std::string shape = "0000-00-00 00:00:00.000";
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (shape[i] == '0' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

std::string decodeText(const std::string& written)
{
    std::string text;
    for (std::size_t at = 0; at < written.size(); ++at) {
        if (written[at] != '\\') {
            text += written[at];
        } else if (written.compare(at, 2, "\\\\") == 0) {
            text += '\\';
            at += 1;
        } else if (written.compare(at, 2, "\\x") == 0 && at + 3 < written.size() &&
                   isLowerHex(written[at + 2]) && isLowerHex(written[at + 3])) {
            // For "\x1f" the digits "1f" give byte 31. Skipping 3 here, plus the loop's own step,
            // passes all four characters.
            text += static_cast<char>(std::stoi(written.substr(at + 2, 2), nullptr, 16));
            at += 3;
        } else {
            throw std::runtime_error("a backslash that is no escape at " + std::to_string(at) +
                                     " in \"" + written + "\"");
        }
    }
    return text;
}

std::vector<LogLine> parseLog(const std::string& content)
{
    std::vector<LogLine> lines;
    std::size_t begin = 0;
    while (begin < content.size()) {
        // Empty content never gets here and gives no lines; an empty line does, and parseLine
        // refuses it.
        const std::size_t end = content.find('\n', begin);
        if (end == std::string::npos) {
            throw std::runtime_error("the log ends in a torn line: \"" +
                                     content.substr(begin, 200) + "\"");
        }
        lines.push_back(parseLine(content.substr(begin, end - begin)));
        begin = end + 1;
    }
    return lines;
}

std::chrono::system_clock::time_point stampTime(const std::string& stamp)
{
    std::tm local{};
    const char* const millis = strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &local);
    if (millis == nullptr || *millis != '.') {
        throw std::runtime_error("not a time stamp: \"" + stamp + "\"");
    }
    // A negative value makes mktime work out itself whether daylight saving time applies at that
    // moment.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) +
           std::chrono::milliseconds(std::stoi(millis + 1));
}

std::vector<std::string> messagesIn(const std::string& path)
{
    std::vector<std::string> texts;
    for (const LogLine& line : parseLog(readFile(path))) {
        texts.push_back(decodeText(line.written));
    }
    return texts;
}

bool isFreeOfControls(const std::string& content)
{
    return std::all_of(content.begin(), content.end(), [](char byte) {
        // As a signed char, a byte from 0x80 up would be negative and fail the 0x20 test;
        // unsigned, it passes.
        const auto value = static_cast<unsigned char>(byte);
        return (value >= 0x20 || byte == '\n') && value != 0x7f;
    });
}

void PrintTo(const EscapeCase& param, std::ostream* out)
{
    *out << param.name; // the case's name, not its bytes
}
