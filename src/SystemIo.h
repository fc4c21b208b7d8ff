#pragma once

#include "ErrorText.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <string>

using kit::errorText;

// A std::runtime_error for what failed, with the reason errno gives right now.
inline std::runtime_error systemError(const std::string& what)
{
    const int number = errno;
    return std::runtime_error(what + ": " + errorText(number));
}

// Writes all of text to fd with write(2) itself, past interruptions and short writes; false
// when the descriptor takes no more.
inline bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = write(fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

// The one writer of lines to standard error: each line, with its newline, in one write(2) of
// its own, never through a stream, so that the lines of two threads never mix. If standard
// error is gone, nobody is left to tell.
inline void writeErrorLine(const std::string& text)
{
    writeAll(STDERR_FILENO, text + '\n');
}
