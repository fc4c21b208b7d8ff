/*
 * Tests for NUL separately, because a zero byte is itself valid UTF-8.
 */
#include "savers/sqlite/TextCheck.h"

#include "kit/Utf8.h"

namespace savers::sqlite {

bool isPlainText(const std::string& bytes)
{
    return bytes.find('\0') == std::string::npos && Utf8::isValid(bytes);
}

} // namespace savers::sqlite
