#pragma once

#include <string>

// Makes a message safe to put on one line of a log that people read in a terminal: every
// byte below 0x20, 0x7f, every byte that is not part of valid UTF-8, and both bytes of each
// C1 control (U+0080 to U+009F) become "\xhh" (two lower-case hex digits), and a backslash
// becomes "\\". All else, valid UTF-8 included, stays as it is. Decoding is the reverse: "\\"
// gives a backslash, "\xhh" the byte hh; a backslash is never followed by anything else.
std::string escapeText(const std::string& text);
