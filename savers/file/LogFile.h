#pragma once

#include "kit/Fd.h"

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace savers::file {

// An append-only log file that takes whole lines and keeps them on stable storage, and
// follows its name through log rotation: before each line it checks that the name still
// refers to the open file, and opens (or creates) the file of that name when it does not.
class LogFile {
public:
    // Opens the file, creating it with mode 0600 if it does not exist. In a shared folder
    // (/tmp) a link or file that another user planted there is refused (see SharedFolder). A
    // FIFO is opened without waiting for a reader, and refused when it has none. Throws
    // std::runtime_error naming the file and the reason when it cannot.
    explicit LogFile(std::string name);

    // Appends line (which ends in a newline) in full and returns once it is on stable
    // storage. On failure it first removes whatever part of the line it wrote, unless the
    // file has changed meanwhile, then throws std::runtime_error; nothing of the line stays.
    void append(const std::string& line);

    // The same for the line made of parts, in order, handed to the kernel in one writev call
    // (the last part ends in a newline): a long text goes out from its own block, uncopied.
    // At most maxParts parts.
    void append(std::initializer_list<std::string_view> parts);

    static constexpr std::size_t maxParts = 4;

private:
    void appendParts(const std::string_view* parts, std::size_t count);
    void open(mode_t mode);
    void followName();
    void syncFolder();
    // Returns why the written part could not be removed, or an empty text.
    std::string cutBack(off_t start, std::size_t written);
    [[noreturn]] void fail(const std::string& what, int error, off_t start, std::size_t written);

    std::string name;
    std::string folder;
    kit::Fd fd;
    bool regular = false; // a pipe or a terminal can be neither synced nor cut back
    bool folderSynced = false;
};

} // namespace savers::file
