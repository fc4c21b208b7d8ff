#pragma once

#include "kit/ErrorText.h"
#include "kit/Fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace kit {

// A std::runtime_error for what failed, with the reason errno gives right now.
inline std::runtime_error systemError(const std::string& what)
{
    const int number = errno;
    return std::runtime_error(what + ": " + kit::errorText(number));
}

// The one writer of lines to standard error: each line, with its newline, in one write(2) of
// its own, never through a stream, so that the lines of two threads never mix. If standard
// error is gone, nobody is left to tell.
inline void writeErrorLine(const std::string& text)
{
    kit::writeAll(STDERR_FILENO, text + '\n');
}

} // namespace kit
