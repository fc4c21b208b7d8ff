#include "savers/journal/JournalSync.h"

#include "kit/CString.h"
#include "kit/ErrorText.h"
#include "kit/net/Clock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace savers::journal {

namespace {

using kit::net::Clock;

// The call and its terminating NUL, byte for byte as journalctl sends it.
const std::string synchronizeCall =
    std::string(R"({"method":"io.systemd.Journal.Synchronize","parameters":{}})") + '\0';
// The answer is {"parameters":{}} and its NUL; an error is a little longer.
const std::size_t replyChunk = 256;

// The errors of a journal that is not there any more, or ended while we spoke to it.
bool wentAway(int error)
{
    return error == ECONNREFUSED || error == ENOENT || error == ECONNRESET || error == EPIPE ||
           error == ENOTCONN;
}

} // namespace

JournalSync::JournalSync(std::string path, std::chrono::milliseconds limit)
    : socketPath(std::move(path)), limit(limit)
{
    try {
        (void)connect(Clock::now() + limit);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("sync=1 cannot be kept: ") + error.what());
    }
}

std::string JournalSync::failure(const std::string& why) const
{
    return "the journal did not confirm that it wrote the entry (" + socketPath + "): " + why;
}

kit::Fd JournalSync::connect(Clock::time_point deadline) const
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const char* const name = kit::cString(socketPath, "the journal's varlink socket");
    if (std::strlen(name) >= sizeof(address.sun_path)) {
        throw std::runtime_error("the journal's varlink socket " + kit::quoted(socketPath) +
                                 " is too long for a socket");
    }
    std::strcpy(address.sun_path, name);
    kit::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        throw Failure(failure(kit::errorText(errno)), false);
    }
    // A blocking connect waits for room in the journal's backlog only until the deadline (at
    // least a millisecond: 0 would mean no bound); the rest goes without blocking.
    const int left = std::max(1, kit::net::millisecondsUntil(deadline));
    const timeval bound{static_cast<time_t>(left / 1000),
                        static_cast<suseconds_t>(left % 1000 * 1000)};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            throw std::runtime_error("the journal's varlink socket " + socketPath +
                                     " is root's alone (" + kit::errorText(error) +
                                     "): run as root, or leave out sync=1");
        }
        if (error == EAGAIN || error == EINPROGRESS) {
            throw Failure(
                failure("it took no connection within " + std::to_string(limit.count()) + " ms"),
                false);
        }
        throw Failure("cannot connect to the journal's varlink socket " + socketPath + " (" +
                          kit::errorText(error) + ")",
                      wentAway(error));
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        throw Failure(failure(kit::errorText(errno)), false);
    }
    return fd;
}

void JournalSync::synchronize() const
{
    const Clock::time_point deadline = Clock::now() + limit;
    const kit::Fd fd = connect(deadline);
    sendCall(fd.get(), deadline);
    // The journal answers once it has written its files.
    const std::string reply = readReply(fd.get(), deadline);
    // A varlink error is an object with an "error" member; success has none.
    if (reply.find(R"("error")") != std::string::npos) {
        throw Failure(failure("it answered " + kit::quoted(reply)), false);
    }
}

void JournalSync::sendCall(int fd, Clock::time_point deadline) const
{
    std::size_t done = 0;
    while (done < synchronizeCall.size()) {
        const ssize_t count =
            ::send(fd, synchronizeCall.data() + done, synchronizeCall.size() - done, MSG_NOSIGNAL);
        if (count >= 0) {
            done += static_cast<std::size_t>(count);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throw Failure(failure(kit::errorText(errno)), wentAway(errno));
        }
        if (kit::net::waitFor(fd, POLLOUT, deadline) == 0) {
            throw Failure(
                failure("it took no call within " + std::to_string(limit.count()) + " ms"), false);
        }
    }
}

std::string JournalSync::readReply(int fd, Clock::time_point deadline) const
{
    std::string reply;
    std::array<char, replyChunk> buffer{};
    for (;;) {
        const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (count > 0) {
            reply.append(buffer.data(), static_cast<std::size_t>(count));
            const std::size_t end = reply.find('\0');
            if (end != std::string::npos) {
                reply.resize(end);
                return reply;
            }
            continue;
        }
        if (count == 0) {
            throw Failure(failure("it closed the connection without an answer"), true);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throw Failure(failure(kit::errorText(errno)), wentAway(errno));
        }
        if (kit::net::waitFor(fd, POLLIN, deadline) == 0) {
            throw Failure(failure("no answer within " + std::to_string(limit.count()) + " ms"),
                          false);
        }
    }
}

} // namespace savers::journal
