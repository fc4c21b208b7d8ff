#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace kit {

// The system calls the kit makes, in one table (as SQLite's os_unix.c keeps), so that a unit
// test can make one of them fail on cue: a socket that cannot be opened, a write that stops,
// an fdatasync that loses a line. The program and the savers only read the table; only the
// tests' own header (tests/support/SystemCallsForTests.h) declares how to replace an entry,
// and the kit's hidden visibility keeps that out of every plug-in's exports.
struct SystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int folder, const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* data, std::size_t size);
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    ssize_t (*writev)(int fd, const iovec* parts, int count);
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*flock)(int fd, int operation);
    int (*socket)(int family, int type, int protocol);
    int (*connect)(int fd, const sockaddr* address, socklen_t length);
    ssize_t (*send)(int fd, const void* data, std::size_t size, int flags);
    ssize_t (*recv)(int fd, void* data, std::size_t size, int flags);
    int (*poll)(pollfd* entries, nfds_t count, int milliseconds);
};

// The table the kit calls through: the real calls, unless a test has replaced one.
const SystemCalls& sys();

} // namespace kit
