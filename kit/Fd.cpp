/*
 * Owns a descriptor, -1 standing for none, so that a move leaves one owner to close it; writeAll
 * only borrows the one it is given.
 */
#include "kit/Fd.h"
#include "kit/SystemCalls.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace kit {

Fd::Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        if (fd >= 0) {
            close(fd);
        }
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

Fd::~Fd()
{
    if (fd >= 0) {
        close(fd);
    }
}

bool writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t count = sys().write(fd, text.data(), text.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, or the loop could spin without progress. Earlier rounds may
        // already have written part of the text.
        if (count <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

} // namespace kit
