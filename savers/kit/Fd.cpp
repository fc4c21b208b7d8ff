/*
 * Hands a descriptor from one owner to the next and leaves -1 behind, which the destructor and the
 * assignment do not close.
 */
#include "Fd.h"

#include <unistd.h>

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

} // namespace kit
