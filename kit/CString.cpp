/*
 * Both functions go by the string's size, so a NUL in the middle is found rather than ending the
 * scan.
 */
#include "CString.h"

#include <stdexcept>

namespace kit {

std::string quoted(const std::string& text)
{
    std::string shown = "\"";
    for (const char letter : text) {
        if (letter == '\0') {
            shown += "\\x00";
        } else {
            shown += letter;
        }
    }
    return shown + "\"";
}

const char* cString(const std::string& text, const std::string& what)
{
    if (text.find('\0') != std::string::npos) {
        throw std::runtime_error(what + " " + quoted(text) + " holds a NUL byte (\\x00)");
    }
    // The pointer holds only while text lives unchanged.
    return text.c_str();
}

} // namespace kit
