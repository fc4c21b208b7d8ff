#include "savers/journal/JournalSocket.h"

#include "kit/CString.h"
#include "kit/ErrorText.h"
#include "kit/net/Clock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace savers::journal {

namespace {

using kit::net::Clock;

// As libsystemd asks for: an entry of up to a few MiB still goes as one datagram where the
// system allows a buffer that large.
const int sendBuffer = 8 * 1024 * 1024;

sockaddr_un addressOf(const std::string& path, const std::string& what)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const char* const name = kit::cString(path, what);
    if (std::strlen(name) >= sizeof(address.sun_path)) {
        throw std::runtime_error(what + " " + kit::quoted(path) + " is too long for a socket");
    }
    std::strcpy(address.sun_path, name);
    return address;
}

bool writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t count = ::write(fd, text.data(), text.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

// What holds the path where a datagram socket cannot connect to it, for the line that says
// so: "" where it is a socket of the right type, or nothing is there.
std::string whatIsAt(const std::string& path, const sockaddr_un& address, int error)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return "";
    }
    std::string what;
    if (S_ISDIR(status.st_mode)) {
        what = "a folder";
    } else if (S_ISREG(status.st_mode)) {
        what = "a regular file";
    } else if (!S_ISSOCK(status.st_mode)) {
        what = "a file that is no socket";
    } else if (error == EPROTOTYPE) {
        // A stream socket takes a stream connection; the probe sends nothing and closes at
        // once.
        const kit::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const bool stream =
            probe.get() >= 0 && (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address),
                                           sizeof address) == 0 ||
                                 errno == EAGAIN || errno == EINPROGRESS);
        what = stream ? "a stream socket" : "a socket of another type";
    } else {
        return "";
    }
    return "it holds " + what + ", not the journal's datagram socket: ";
}

} // namespace

SocketFile SocketFile::at(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return {};
    }
    const std::int64_t nanosecondsPerSecond = 1000000000;
    return {status.st_dev, status.st_ino,
            static_cast<std::int64_t>(status.st_ctim.tv_sec) * nanosecondsPerSecond +
                status.st_ctim.tv_nsec};
}

JournalSocket::JournalSocket(std::string path, std::chrono::milliseconds limit)
    : socketPath(std::move(path)), limit(limit)
{
    connect();
}

std::string JournalSocket::failure(const std::string& why) const
{
    return "cannot hand the message to the journal at " + socketPath + ": " + why;
}

void JournalSocket::connect()
{
    socket = kit::Fd();
    const sockaddr_un address = addressOf(socketPath, "the journal's socket");
    // A journal that starts while we connect may leave us with its predecessor's socket: the
    // file is looked at before and after, and a change means connecting again.
    const int attempts = 2;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const SocketFile before = SocketFile::at(socketPath);
        kit::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) {
            throw std::runtime_error(failure(kit::errorText(errno)));
        }
        // Best effort, as libsystemd: root may go past the system's cap, others get up to it.
        // Without it a large entry goes as a memory file, and fewer entries wait in the queue.
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer) !=
            0) {
            (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            throw std::runtime_error("no journal listens on " + socketPath + " (" +
                                     whatIsAt(socketPath, address, error) + kit::errorText(error) +
                                     "): start systemd-journald, or choose another saver");
        }
        socket = std::move(fd);
        connected = SocketFile::at(socketPath);
        if (connected == before) {
            return;
        }
    }
}

void JournalSocket::followPath()
{
    if (socket.get() >= 0 && SocketFile::at(socketPath) != connected) {
        socket = kit::Fd();
    }
}

void JournalSocket::send(const Pieces& entry)
{
    const Clock::time_point deadline = Clock::now() + limit;
    const bool reused = socket.get() >= 0;
    if (!reused) {
        connect();
    }
    try {
        sendOnce(entry, deadline);
        return;
    } catch (const std::exception&) {
        socket = kit::Fd();
        // A journal that restarted listens on a new socket under the same name: the old
        // connection is refused, a new one may not be.
        if (!reused) {
            throw;
        }
    }
    connect();
    try {
        sendOnce(entry, deadline);
    } catch (const std::exception&) {
        socket = kit::Fd();
        throw;
    }
}

void JournalSocket::sendOnce(const Pieces& entry, Clock::time_point deadline) const
{
    std::array<iovec, std::tuple_size_v<Pieces>> gathered{};
    for (std::size_t i = 0; i < entry.size(); ++i) {
        // sendmsg only reads the pieces: iovec has no const form.
        gathered[i].iov_base = const_cast<char*>(entry[i].data()); // NOLINT
        gathered[i].iov_len = entry[i].size();
    }
    msghdr header{};
    header.msg_iov = gathered.data();
    header.msg_iovlen = gathered.size();
    for (;;) {
        if (::sendmsg(socket.get(), &header, MSG_NOSIGNAL) >= 0) {
            return; // a datagram goes whole or not at all
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EMSGSIZE || error == ENOBUFS) {
            sendAsFile(entry, deadline);
            return;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            throw std::runtime_error(failure(kit::errorText(error)));
        }
        if (kit::net::waitFor(socket.get(), POLLOUT, deadline) == 0) {
            throw std::runtime_error(failure("the journal took nothing within " +
                                             std::to_string(limit.count()) + " ms"));
        }
    }
}

// journald reads an entry from a memory file only when it is sealed: nobody can change it
// while the journal reads it.
void JournalSocket::sendAsFile(const Pieces& entry, Clock::time_point deadline) const
{
    const kit::Fd file(::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (file.get() < 0) {
        throw std::runtime_error(
            failure("no memory file for a large entry: " + kit::errorText(errno)));
    }
    if (!std::all_of(entry.begin(), entry.end(),
                     [&](std::string_view piece) { return writeAll(file.get(), piece); })) {
        throw std::runtime_error(
            failure("cannot fill a memory file with the entry: " + kit::errorText(errno)));
    }
    if (::fcntl(file.get(), F_ADD_SEALS,
                F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        throw std::runtime_error(failure("cannot seal the memory file: " + kit::errorText(errno)));
    }
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr header{};
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* const rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = file.get();
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    for (;;) {
        if (::sendmsg(socket.get(), &header, MSG_NOSIGNAL) >= 0) {
            return;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            throw std::runtime_error(failure(kit::errorText(error)));
        }
        if (kit::net::waitFor(socket.get(), POLLOUT, deadline) == 0) {
            throw std::runtime_error(failure("the journal took nothing within " +
                                             std::to_string(limit.count()) + " ms"));
        }
    }
}

} // namespace savers::journal
