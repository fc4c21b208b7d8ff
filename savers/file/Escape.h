#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Makes a message safe to put on one line of a log that people read in a terminal: every
// byte below 0x20, 0x7f, every byte that is not part of valid UTF-8, and both bytes of each
// C1 control (U+0080 to U+009F) become "\xhh" (two lower-case hex digits), and a backslash
// becomes "\\". All else, valid UTF-8 included, stays as it is. Decoding is the reverse: "\\"
// gives a backslash, "\xhh" the byte hh; a backslash is never followed by anything else.
std::string escapeText(const std::string& text);

// The size of escapeText(text), found without building it, so that a caller can reserve a
// line once.
std::size_t escapedSize(const std::string& text);

// Appends escapeText(text) to out. It does not reserve: the caller knows what else the
// string will hold.
void appendEscaped(std::string& out, const std::string& text);

// Whether escapeText(text) == escaped, found without building it. The escape can be decoded,
// so this is true only for the text that was escaped.
bool escapesTo(const std::string& text, std::string_view escaped);
