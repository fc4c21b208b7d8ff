#include "kit/SystemCalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kit {

namespace {

// open(2) and openat(2) take their mode through "...": a fixed signature goes in between.
int openFile(const char* path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}

int openFileAt(int folder, const char* path, int flags, mode_t mode)
{
    return ::openat(folder, path, flags, mode);
}

SystemCalls table{openFile, openFileAt, ::read,    ::write, ::writev, ::fsync, ::fdatasync,
                  ::flock,  ::socket,   ::connect, ::send,  ::recv,   ::poll};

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
