#pragma once

#include <string>
#include <vector>

namespace kit::net {

// One setting of a destination, as given after its "?": the key, and the value
// percent-decoded.
struct Setting {
    std::string key;
    std::string value;
};

// Splits query ("KEY=VALUE&KEY=VALUE") into its settings in their order, each value
// percent-decoded once. Throws std::runtime_error saying what is wrong: a piece that is no
// KEY=VALUE, a key given twice, an empty value, a % not followed by two hex digits, or a
// decoded value holding a NUL, which a C interface would cut short. Which keys a destination
// takes is its own affair.
std::vector<Setting> parseSettings(const std::string& query);

// text split at each separator; an empty text gives one empty piece.
std::vector<std::string> split(const std::string& text, char separator);

// The value of a hex digit of either case, or -1.
int hexValue(char digit);

} // namespace kit::net
