/*
 * Asks the journal over its varlink socket to write its files, and waits for the answer. Each
 * request makes a connection of its own, sends one call, reads one reply up to its NUL and closes
 * the connection on return or throw. Connecting, sending and reading are each bounded by the limit
 * separately, so with 1000 ms a request can take about three seconds before it fails.
 */
#include "JournalSync.h"

#include "CString.h"
#include "Clock.h"
#include "ErrorText.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

using kit::net::Clock;

// The call and its terminating NUL, byte for byte as journalctl sends it.
const std::string synchronizeCall =
    std::string(R"({"method":"io.systemd.Journal.Synchronize","parameters":{}})") + '\0';
// The answer is {"parameters":{}} and its NUL; an error is a little longer.
const std::size_t replyChunk = 256;

} // namespace

JournalSync::JournalSync(std::string path, std::chrono::milliseconds limit)
    : socketPath(std::move(path)), limit(limit)
{
    // A trial connection, closed again at once: a missing socket or a lack of permission shows at
    // construction and not at the first message.
    try {
        (void)connect();
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("sync=1 cannot be kept: ") + error.what());
    }
}

std::string JournalSync::failure(const std::string& why) const
{
    return "the journal did not confirm that it wrote the entry (" + socketPath + "): " + why;
}

kit::Fd JournalSync::connect() const
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const char* const name = kit::cString(socketPath, "the journal's varlink socket");
    // A name that fills sun_path exactly is refused too, as strcpy below also writes the
    // terminating NUL.
    if (std::strlen(name) >= sizeof(address.sun_path)) {
        throw std::runtime_error("the journal's varlink socket " + kit::quoted(socketPath) +
                                 " is too long for a socket");
    }
    std::strcpy(address.sun_path, name);
    kit::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        throw std::runtime_error(failure(kit::errorText(errno)));
    }
    // A blocking connect waits for room in the journal's backlog only this long; the rest
    // goes without blocking.
    const timeval bound{static_cast<time_t>(limit.count() / 1000),
                        static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Copied first, because building the messages below may change errno.
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            throw std::runtime_error("the journal's varlink socket " + socketPath +
                                     " is root's alone (" + kit::errorText(error) +
                                     "): run as root, or leave out sync=1");
        }
        throw std::runtime_error("cannot connect to the journal's varlink socket " + socketPath +
                                 " (" + kit::errorText(error) + ")");
    }
    // Only now: a non-blocking connect to a Unix socket with a full backlog fails at once with
    // EAGAIN instead of waiting. The other flags are read and kept.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        throw std::runtime_error(failure(kit::errorText(errno)));
    }
    return fd;
}

void JournalSync::synchronize() const
{
    // With a new connection each time, a late answer to a call that timed out cannot be taken for
    // the answer to this one.
    const kit::Fd fd = connect();
    sendCall(fd.get());
    // The journal answers once it has written its files: the wait for that has a bound of
    // its own.
    const std::string reply = readReply(fd.get());
    // A varlink error is an object with an "error" member; success has none.
    if (reply.find(R"("error")") != std::string::npos) {
        throw std::runtime_error(failure("it answered " + kit::quoted(reply)));
    }
}

void JournalSync::sendCall(int fd) const
{
    // Fixed before the loop, so that partial sends and interrupted calls do not start the time
    // again.
    const Clock::time_point deadline = Clock::now() + limit;
    std::size_t done = 0;
    while (done < synchronizeCall.size()) {
        const ssize_t count =
            ::send(fd, synchronizeCall.data() + done, synchronizeCall.size() - done, MSG_NOSIGNAL);
        if (count >= 0) {
            // A stream socket may take only part of the call; the next round goes on from there.
            done += static_cast<std::size_t>(count);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throw std::runtime_error(failure(kit::errorText(errno)));
        }
        // Zero means that the deadline passed; otherwise the loop tries the send again, which
        // reports an error on the socket itself.
        if (kit::net::waitFor(fd, POLLOUT, deadline) == 0) {
            throw std::runtime_error(
                failure("it took no call within " + std::to_string(limit.count()) + " ms"));
        }
    }
}

std::string JournalSync::readReply(int fd) const
{
    const Clock::time_point deadline = Clock::now() + limit;
    std::string reply;
    std::array<char, replyChunk> buffer{};
    for (;;) {
        const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (count > 0) {
            reply.append(buffer.data(), static_cast<std::size_t>(count));
            // The answer may arrive in several pieces, so the NUL that ends it is looked for in
            // all that was collected. It is cut off along with anything after it, since one call
            // has one answer.
            const std::size_t end = reply.find('\0');
            if (end != std::string::npos) {
                reply.resize(end);
                return reply;
            }
            continue;
        }
        // The journal closed its end before a NUL came: even a partly received answer counts as
        // none.
        if (count == 0) {
            throw std::runtime_error(failure("it closed the connection without an answer"));
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throw std::runtime_error(failure(kit::errorText(errno)));
        }
        // Reached only when nothing is left to read; bytes already waiting are taken without a
        // wait.
        if (kit::net::waitFor(fd, POLLIN, deadline) == 0) {
            throw std::runtime_error(
                failure("no answer within " + std::to_string(limit.count()) + " ms"));
        }
    }
}
