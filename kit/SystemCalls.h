#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace kit {

// The system calls the kit and the savers make, in one table (as SQLite's os_unix.c keeps), so
// that a unit test can make one of them fail on cue: a socket that cannot be opened, a write
// that stops, an fdatasync that loses a line. The program and the savers only read the table;
// only the tests' own header (tests/support/SystemCallsForTests.h) declares how to replace an
// entry, and the kit's hidden visibility keeps that out of every plug-in's exports.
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
    ssize_t (*sendmsg)(int fd, const msghdr* message, int flags);
    int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
    int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* length);
    int (*getpeername)(int fd, sockaddr* address, socklen_t* length);
    // fcntl(2) and ioctl(2) with the one argument the kit and the savers pass.
    int (*fcntl)(int fd, int command, int argument);
    int (*ioctl)(int fd, unsigned long request, int* argument);
    int (*stat)(const char* path, struct stat* status);
    int (*fstat)(int fd, struct stat* status);
    int (*fstatat)(int folder, const char* path, struct stat* status, int flags);
    int (*ftruncate)(int fd, off_t length);
    int (*memfd_create)(const char* name, unsigned int flags);
};

// The table the kit calls through: the real calls, unless a test has replaced one.
const SystemCalls& sys();

} // namespace kit
