/*
 * Reads unedited lines with std::getline, from a buffer over a descriptor or from the caller's
 * stream.
 */
#include "src/console/PlainLineReader.h"

#include <utility>

namespace app {

// Relies on the members' declaration order: buffer must exist before fromBuffer takes its address.
PlainLineReader::PlainLineReader(int fd, int wakeFd, std::ostream& out)
    : buffer(std::in_place, fd, wakeFd, out), fromBuffer(&*buffer), in(fromBuffer), out(out)
{
}

PlainLineReader::PlainLineReader(std::istream& in, std::ostream& out) : in(in), out(out) {}

bool PlainLineReader::readLine(const Help& /*help*/, std::string& line)
{
    return static_cast<bool>(std::getline(in, line));
}

int PlainLineReader::readError() const
{
    return buffer ? buffer->readError() : 0;
}

void PlainLineReader::remember(const std::string& /*line*/) {}

} // namespace app
