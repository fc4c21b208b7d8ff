#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace savers::file {

// Makes a message safe to put on one line of a log that people read in a terminal: every
// byte below 0x20, 0x7f, every byte that is not part of valid UTF-8, and both bytes of each
// C1 control (U+0080 to U+009F) become "\xhh" (two lower-case hex digits), and a backslash
// becomes "\\". All else, valid UTF-8 included, stays as it is. Decoding is the reverse: "\\"
// gives a backslash, "\xhh" the byte hh; a backslash is never followed by anything else.
//
// The result is before, the escaped text, then after, built in one block of its exact size:
// a message may be hundreds of megabytes.
std::string escapeText(const std::string& text, std::string_view before = {},
                       std::string_view after = {});

// Whether the escape keeps text as it is (escapeText(text) == text), found in one scan that
// stops at the first byte it would change.
bool keptAsIs(const std::string& text);

// Whether escapeText(text) == escaped, found without building it. The escape can be decoded,
// so this is true only for the text that was escaped.
bool escapesTo(const std::string& text, std::string_view escaped);

} // namespace savers::file
