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
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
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
        kit::sys().setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    close();
}

void Socket::giveUpAfter(std::chrono::milliseconds limit)
{
    // A local socket refuses the option, and needs none: its peer cannot vanish unseen.
    const auto milliseconds = static_cast<unsigned int>(limit.count());
    if (kit::sys().setsockopt(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds,
                              sizeof milliseconds) == 0) {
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
    if (kit::sys().setsockopt(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds,
                              sizeof milliseconds) == 0) {
        limitLifted = closed;
    }
}

std::size_t Socket::unacknowledged() const
{
    mindPeerWindow();
    int queued = 0;
    if (kit::sys().ioctl(fd.get(), SIOCOUTQ, &queued) != 0 || queued < 0) {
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
    error = socket.connectTo(address);
    if (error == EINPROGRESS || error == EINTR) {
        if (waitFor(socket.fd.get(), POLLOUT, deadline) == 0) {
            error = 0;
            why = "no answer within the time limit";
            socket.close();
            return socket;
        }
        socklen_t length = sizeof error;
        if (kit::sys().getsockopt(socket.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
    }
    if (error != 0) {
        why = errorText(error);
        socket.close();
    }
    return socket;
}

Socket Socket::open(const SocketAddress& address, std::string label)
{
    Socket socket(kit::sys().socket(address.family, address.type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0),
                  std::move(label));
    if (!socket.isOpen()) {
        socket.fail(errorText(errno));
    }
    return socket;
}

int Socket::connectTo(const SocketAddress& address) const
{
    return kit::sys().connect(fd.get(), address.get(), address.length) == 0 ? 0 : errno;
}

int Socket::connectWaiting(const SocketAddress& address, Clock::time_point deadline) const
{
    const int flags = kit::sys().fcntl(fd.get(), F_GETFL, 0);
    if (flags < 0 || kit::sys().fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        fail(errorText(errno));
    }
    // A blocking connect waits only as long as the send timeout (at least a millisecond: 0
    // would mean no bound).
    const int left = std::max(1, millisecondsUntil(deadline));
    const timeval bound{static_cast<time_t>(left / 1000),
                        static_cast<suseconds_t>(left % 1000 * 1000)};
    (void)kit::sys().setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    const int error = connectTo(address);
    if (kit::sys().fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        fail(errorText(errno));
    }
    return error;
}

bool Socket::setOption(int level, int name, int value) const
{
    return kit::sys().setsockopt(fd.get(), level, name, &value, sizeof value) == 0;
}

bool Socket::isStream() const
{
    int type = 0;
    socklen_t length = sizeof type;
    return kit::sys().getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
           type == SOCK_STREAM;
}

void Socket::sendAll(const std::string& data, Clock::time_point deadline) const
{
    // A short count can only mean that the deadline passed, since sendSome throws for a lost
    // connection. Part of data may already have gone by then.
    if (sendSome(data.data(), data.size(), deadline) < data.size()) {
        stalled("cannot send: the server takes nothing (time limit passed)");
    }
}

std::size_t Socket::sendSome(const char* data, std::size_t size, Clock::time_point deadline) const
{
    int error = 0;
    const std::size_t done = sendSome(data, size, deadline, error);
    if (error != 0) {
        fail("cannot send: " + errorText(error));
    }
    return done;
}

std::size_t Socket::sendSome(const char* data, std::size_t size, Clock::time_point deadline,
                             int& error) const
{
    error = 0;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = kit::sys().send(fd.get(), data + done, size - done, MSG_NOSIGNAL);
        if (count >= 0) {
            done += static_cast<std::size_t>(count);
            continue;
        }
        if (!mayRetry(deadline, POLLOUT, error)) {
            break;
        }
    }
    return done;
}

bool Socket::sendDatagram(const std::string_view* pieces, std::size_t count, int passed,
                          Clock::time_point deadline, int& error) const
{
    if (count > maxPieces) {
        throw std::invalid_argument("a datagram of more than Socket::maxPieces pieces");
    }
    std::array<iovec, maxPieces> gathered{};
    for (std::size_t i = 0; i < count; ++i) {
        // sendmsg only reads the pieces: iovec has no const form.
        gathered.at(i).iov_base = const_cast<char*>(pieces[i].data()); // NOLINT
        gathered.at(i).iov_len = pieces[i].size();                     // NOLINT
    }
    msghdr header{};
    header.msg_iov = gathered.data();
    header.msg_iovlen = count;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    if (passed >= 0) {
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        cmsghdr* const rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &passed, sizeof passed);
    }
    for (;;) {
        if (kit::sys().sendmsg(fd.get(), &header, MSG_NOSIGNAL) >= 0) {
            error = 0;
            return true;
        }
        if (!mayRetry(deadline, POLLOUT, error)) {
            return false;
        }
    }
}

std::size_t Socket::receive(char* buffer, std::size_t size, Clock::time_point deadline) const
{
    int error = 0;
    const ssize_t count = receive(buffer, size, deadline, error);
    if (count >= 0) {
        return static_cast<std::size_t>(count);
    }
    if (error != 0) {
        fail("connection lost: " + errorText(error));
    }
    fail("no answer from the server within the time limit");
}

ssize_t Socket::receive(char* buffer, std::size_t size, Clock::time_point deadline,
                        int& error) const
{
    error = 0;
    for (;;) {
        const ssize_t count = kit::sys().recv(fd.get(), buffer, size, 0);
        if (count >= 0) {
            return count;
        }
        if (!mayRetry(deadline, POLLIN, error)) {
            return -1;
        }
    }
}

bool Socket::mayRetry(Clock::time_point deadline, short events, int& error) const
{
    error = errno;
    if (error == EINTR) {
        error = 0;
        return true;
    }
    if (error != EAGAIN && error != EWOULDBLOCK) {
        return false;
    }
    error = 0;
    if (events == POLLOUT) {
        mindPeerWindow();
    }
    // A socket the poll calls ready may still refuse with EAGAIN (another sender took the
    // peer's room in between): the deadline, not the poll alone, ends the wait.
    return Clock::now() < deadline && waitFor(fd.get(), events, deadline) != 0;
}

bool Socket::readable() const
{
    pollfd entry{fd.get(), POLLIN, 0};
    // A timeout of 0 makes poll only look. A failed poll returns -1 and counts as not readable.
    return kit::sys().poll(&entry, 1, 0) > 0;
}

} // namespace kit::net
