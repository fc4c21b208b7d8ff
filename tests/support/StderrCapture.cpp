/*
 * Points descriptor 2 at an anonymous in-memory file and keeps a duplicate of the old descriptor,
 * which the destructor puts back.
 */
#include "tests/support/StderrCapture.h"

#include <sys/mman.h>
#include <unistd.h>

#include "kit/SystemIo.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

StderrCapture::StderrCapture()
{
    std::cerr.flush();
    file = memfd_create("stderr", MFD_CLOEXEC);
    saved = dup(STDERR_FILENO);
    if (file < 0 || saved < 0 || dup2(file, STDERR_FILENO) < 0) {
        // Taken before the closes, which may change errno.
        const std::string reason = kit::errorText(errno);
        if (file >= 0) {
            close(file);
        }
        if (saved >= 0) {
            close(saved);
        }
        throw std::runtime_error("cannot capture standard error: " + reason);
    }
}

StderrCapture::~StderrCapture()
{
    std::cerr.flush();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
}

std::string StderrCapture::text() const
{
    std::cerr.flush();
    std::string all;
    std::array<char, 4096> chunk{};
    for (off_t at = 0;;) {
        // Descriptor 2 shares this file's position, so a seek and a plain read would move where
        // the next write lands; pread leaves the position alone.
        const ssize_t got = pread(file, chunk.data(), chunk.size(), at);
        if (got <= 0) {
            return all;
        }
        all.append(chunk.data(), static_cast<std::size_t>(got));
        at += got;
    }
}
