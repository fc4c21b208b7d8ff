#include "kit/SystemCalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kit {

namespace {

// open(2), openat(2), fcntl(2) and ioctl(2) take their last argument through "...": a fixed
// signature goes in between.
int openFile(const char* path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}

int openFileAt(int folder, const char* path, int flags, mode_t mode)
{
    return ::openat(folder, path, flags, mode);
}

int controlFile(int fd, int command, int argument)
{
    return ::fcntl(fd, command, argument);
}

int controlDevice(int fd, unsigned long request, int* argument)
{
    return ::ioctl(fd, request, argument);
}

SystemCalls table{openFile,     openFileAt,    ::read,      ::write,       ::writev,
                  ::fsync,      ::fdatasync,   ::flock,     ::socket,      ::connect,
                  ::send,       ::recv,        ::poll,      ::sendmsg,     ::setsockopt,
                  ::getsockopt, ::getpeername, controlFile, controlDevice, ::stat,
                  ::fstat,      ::fstatat,     ::ftruncate, ::memfd_create};

} // namespace

const SystemCalls& sys()
{
    return table;
}

// Declared only in the tests' header: the program and the savers cannot name it.
SystemCalls& replaceableSystemCalls()
{
    return table;
}

} // namespace kit
