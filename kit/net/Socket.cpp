#include "kit/net/Socket.h"

#include "kit/ErrorText.h"
#include "kit/SystemCalls.h"
#include "kit/net/SocketAddress.h"
#include "kit/net/TcpWindow.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace kit::net {

void Socket::close()
{
    fd = kit::Fd();
}

void Socket::reset() noexcept
{
    if (isOpen()) {
        const linger now{1, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    close();
}

void Socket::giveUpAfter(std::chrono::milliseconds limit)
{
    // A local socket refuses the option, and needs none: its peer cannot vanish unseen.
    const auto milliseconds = static_cast<unsigned int>(limit.count());
    if (setsockopt(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds) ==
        0) {
        deadLimit = limit;
    }
}

void Socket::mindPeerWindow() const
{
    if (deadLimit.count() == 0) {
        return;
    }
    const bool closed = peerWindowClosed(fd.get());
    if (closed == limitLifted) {
        return;
    }
    // 0 is the kernel's own rule: a peer that answers its probes is kept for as long as it does.
    const auto milliseconds = closed ? 0U : static_cast<unsigned int>(deadLimit.count());
    if (setsockopt(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds) ==
        0) {
        limitLifted = closed;
    }
}

std::size_t Socket::unacknowledged() const
{
    mindPeerWindow();
    int queued = 0;
    if (ioctl(fd.get(), SIOCOUTQ, &queued) != 0 || queued < 0) {
        return 0;
    }
    return static_cast<std::size_t>(queued);
}

void Socket::fail(const std::string& what) const
{
    throw std::runtime_error(label + ": " + what);
}

void Socket::stalled(const std::string& what) const
{
    throw Stalled(label + ": " + what);
}

Socket Socket::attempt(const SocketAddress& address, const std::string& label,
                       Clock::time_point deadline, int& error, std::string& why)
{
    Socket socket(kit::sys().socket(address.family, address.type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0),
                  label);
    if (!socket.isOpen()) {
        error = errno;
        why = "cannot open a socket: " + errorText(error);
        return socket;
    }
    error = 0;
    if (kit::sys().connect(socket.fd.get(), address.get(), address.length) == 0) {
        return socket;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        error = errno;
    } else if (waitFor(socket.fd.get(), POLLOUT, deadline) == 0) {
        why = "no answer within the time limit";
        socket.close();
        return socket;
    } else {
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
    if (sendSome(data.data(), data.size(), deadline) < data.size()) {
        stalled("cannot send: the server takes nothing (time limit passed)");
    }
}

std::size_t Socket::sendSome(const char* data, std::size_t size, Clock::time_point deadline) const
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = kit::sys().send(fd.get(), data + done, size - done, MSG_NOSIGNAL);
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
        mindPeerWindow();
        if (waitFor(fd.get(), POLLOUT, deadline) == 0) {
            break;
        }
    }
    return done;
}

std::size_t Socket::receive(char* buffer, std::size_t size, Clock::time_point deadline) const
{
    for (;;) {
        const ssize_t count = kit::sys().recv(fd.get(), buffer, size, 0);
        if (count >= 0) {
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
    return kit::sys().poll(&entry, 1, 0) > 0;
}

} // namespace kit::net
