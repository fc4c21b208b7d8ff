#pragma once

#include <string>

namespace kit {

// The one way a std::string reaches an interface that takes a C string (a path, a host name,
// a name to check): such an interface stops at the first NUL and would act on a shorter text
// than the one checked. Throws std::runtime_error, naming what the text is, when it holds one.
const char* cString(const std::string& text, const std::string& what);

// The text between double quotes for an error line, a NUL shown as \x00: an exception's
// what() is a C string too, and would end the line there.
std::string quoted(const std::string& text);

// Text from outside (a server's words, a certificate's names) as an error line may carry it:
// control characters and bytes that are no UTF-8 as \x1b or \xff, C1 controls as \u0085, as
// the program shows them at a terminal, so that the text can neither drive a terminal nor
// begin a line of its own wherever the line goes. Every other character is kept.
std::string escaped(const std::string& text);

} // namespace kit
