#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

// The calls through which a line reaches the disk. The log file makes them through this
// class, so that a test can make one of them fail on cue; this base makes the real ones.
class SystemCalls {
public:
    SystemCalls() = default;
    SystemCalls(const SystemCalls&) = delete;
    SystemCalls& operator=(const SystemCalls&) = delete;
    SystemCalls(SystemCalls&&) = delete;
    SystemCalls& operator=(SystemCalls&&) = delete;
    virtual ~SystemCalls() = default;

    virtual ssize_t write(int fd, const char* data, std::size_t size)
    {
        return ::write(fd, data, size);
    }
    // The log file itself.
    virtual int fdatasync(int fd) { return ::fdatasync(fd); }
    // The folder that holds it, after the file was opened or created.
    virtual int fsyncFolder(int fd) { return ::fsync(fd); }
};
