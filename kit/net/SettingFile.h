#pragma once

#include <cstddef>
#include <string>

namespace kit::net {

// The most a file named by a setting (a certificate, a key, a list of authorities) may hold:
// such files are a few kilobytes; more is the wrong file.
constexpr std::size_t settingFileLimit = std::size_t{1024} * 1024;

// The bytes of the regular file at path, read through the one descriptor that was checked:
// opened without blocking (a FIFO with no writer would hold the program at start for ever)
// and without taking a terminal, then looked at with fstat. Whoever needs the contents takes
// them from here rather than opening the path again, which would undo the check. Throws
// std::runtime_error naming the file as what followed by path ("ca=" and the path gives
// "ca=FILE"), and saying what the file is instead
// of a regular one: a FIFO, a folder, a device, a socket, empty, or larger than the limit.
std::string readSettingFile(const std::string& path, const std::string& what);

// The same for a file that holds a secret (a password, a key's seed): also refused when its
// group or anyone else has any access to it, as ssh and libpq refuse their key files, so that
// a secret others could read is not used as if it were one.
std::string readPrivateSettingFile(const std::string& path, const std::string& what);

} // namespace kit::net
