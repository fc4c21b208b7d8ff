/*
 * Runs nonblocking sockets under deadlines: a system call is tried first, and poll waits only when
 * the kernel cannot go on at once. attempt reports a failure by returning a closed socket with the
 * reason in why, which connect turns into an exception. sendAll and receive throw through fail,
 * which puts the destination's name in front, and they leave the socket open.
 */
#include "Socket.h"

#include "ErrorText.h"
#include "SocketAddress.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace {

using kit::errorText;

// Milliseconds left until the deadline, rounded up, for poll.
int millisecondsUntil(Socket::Clock::time_point deadline)
{
    // Rounding up keeps the last fraction of the wait: 0.3 ms left gives 1, not 0. A deadline
    // already past gives 0, because poll takes a negative timeout as no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Socket::Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for events on fd until the deadline; returns the events seen, 0 on timeout.
short waitFor(int fd, short events, Socket::Clock::time_point deadline)
{
    // The time left is worked out anew after each signal, so interruptions do not lengthen the
    // wait.
    for (;;) {
        pollfd entry{fd, events, 0};
        const int count = poll(&entry, 1, millisecondsUntil(deadline));
        if (count > 0) {
            return entry.revents;
        }
        if (count == 0) {
            return 0;
        }
        if (errno != EINTR) {
            // Not 0, so that callers do not take a failed poll for a timeout.
            return POLLERR;
        }
    }
}

} // namespace

void Socket::close()
{
    fd = kit::Fd();
}

void Socket::fail(const std::string& what) const
{
    throw std::runtime_error("syslog " + name + ": " + what);
}

Socket Socket::connect(const SocketAddress& address, const std::string& name,
                       Clock::time_point deadline)
{
    int error = 0;
    std::string why;
    Socket socket = attempt(address, name, deadline, error, why);
    if (!socket.isOpen()) {
        // This socket holds no descriptor; it only lends its name to fail.
        Socket(-1, name).fail("cannot connect: " + why);
    }
    return socket;
}

Socket Socket::attempt(const SocketAddress& address, const std::string& name,
                       Clock::time_point deadline, int& error, std::string& why)
{
    Socket socket(::socket(address.family, address.type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), name);
    if (!socket.isOpen()) {
        error = errno;
        why = "cannot open a socket: " + errorText(error);
        return socket;
    }
    error = 0;
    if (::connect(socket.fd.get(), address.get(), address.length) == 0) {
        return socket;
    }
    // An interrupted connect goes on in the background just like one in progress, so both are
    // waited for.
    if (errno != EINPROGRESS && errno != EINTR) {
        error = errno;
    } else if (waitFor(socket.fd.get(), POLLOUT, deadline) == 0) {
        // error stays 0 on a timeout: the closed socket and why tell of the failure.
        why = "no answer within the time limit";
        socket.close();
        return socket;
    } else {
        // POLLOUT comes for a failed connection too; SO_ERROR tells which it was.
        socklen_t length = sizeof error;
        if (getsockopt(socket.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
    }
    if (error != 0) {
        why = errorText(error);
        socket.close();
    }
    return socket;
}

bool Socket::isStream() const
{
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

void Socket::sendAll(const std::string& data, Clock::time_point deadline) const
{
    std::size_t done = 0;
    while (done < data.size()) {
        // The kernel may take less than offered: of 10 bytes it takes 4, and the next call offers
        // 6 from offset 4. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
        // signal that would end the process.
        const ssize_t count =
            ::send(fd.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (count >= 0) {
            done += static_cast<std::size_t>(count);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            fail("cannot send: " + errorText(errno));
        }
        if (waitFor(fd.get(), POLLOUT, deadline) == 0) {
            fail("cannot send: the server takes nothing (time limit passed)");
        }
    }
}

std::size_t Socket::receive(char* buffer, std::size_t size, Clock::time_point deadline) const
{
    for (;;) {
        const ssize_t count = ::recv(fd.get(), buffer, size, 0);
        if (count >= 0) {
            // 0 for a nonzero size means that the peer closed its end.
            return static_cast<std::size_t>(count);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            fail("connection lost: " + errorText(errno));
        }
        if (waitFor(fd.get(), POLLIN, deadline) == 0) {
            fail("no answer from the server within the time limit");
        }
    }
}

bool Socket::readable() const
{
    pollfd entry{fd.get(), POLLIN, 0};
    // A zero timeout only looks. poll reports a hang-up or an error even though only POLLIN was
    // asked for, so those count as readable too.
    return poll(&entry, 1, 0) > 0;
}
