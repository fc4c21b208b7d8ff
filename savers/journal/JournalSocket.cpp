#include "savers/journal/JournalSocket.h"

#include "kit/CString.h"
#include "kit/ErrorText.h"
#include "kit/Fd.h"
#include "kit/SystemCalls.h"
#include "kit/net/Clock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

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

// What holds the path where a datagram socket cannot connect to it, for the line that says
// so: "" where it is a socket of the right type, or nothing is there.
std::string whatIsAt(const std::string& path, const kit::net::SocketAddress& address, int error)
{
    struct stat status {};
    if (kit::sys().stat(path.c_str(), &status) != 0) {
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
        kit::net::SocketAddress streamAddress = address;
        streamAddress.type = SOCK_STREAM;
        bool stream = false;
        try {
            const kit::net::Socket probe = kit::net::Socket::open(streamAddress, "the probe");
            const int refused = probe.connectTo(streamAddress);
            stream = refused == 0 || refused == EAGAIN || refused == EINPROGRESS;
        } catch (const std::runtime_error&) {
            // No socket for the probe: what is there stays unknown.
        }
        what = stream ? "a stream socket" : "a socket of another type";
    } else {
        return "";
    }
    return "it holds " + what + ", not the journal's datagram socket: ";
}

} // namespace

kit::net::SocketAddress journalAddress(const std::string& path, const std::string& what, int type)
{
    const char* const name = kit::cString(path, what);
    if (std::strlen(name) >= sizeof(sockaddr_un::sun_path)) {
        throw std::runtime_error(what + " " + kit::quoted(path) + " is too long for a socket");
    }
    kit::net::SocketAddress address = kit::net::SocketAddress::local(path);
    address.type = type;
    return address;
}

SocketFile SocketFile::at(const std::string& path)
{
    struct stat status {};
    if (kit::sys().stat(path.c_str(), &status) != 0) {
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

std::string JournalSocket::label() const
{
    return "cannot hand the message to the journal at " + socketPath;
}

std::string JournalSocket::failure(const std::string& why) const
{
    return label() + ": " + why;
}

void JournalSocket::connect()
{
    socket = kit::net::Socket();
    const kit::net::SocketAddress address =
        journalAddress(socketPath, "the journal's socket", SOCK_DGRAM);
    // A journal that starts while we connect may leave us with its predecessor's socket: the
    // file is looked at before and after, and a change means connecting again.
    const int attempts = 2;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const SocketFile before = SocketFile::at(socketPath);
        kit::net::Socket fresh = kit::net::Socket::open(address, label());
        // Best effort, as libsystemd: root may go past the system's cap, others get up to it.
        // Without it a large entry goes as a memory file, and fewer entries wait in the queue.
        if (!fresh.setOption(SOL_SOCKET, SO_SNDBUFFORCE, sendBuffer)) {
            (void)fresh.setOption(SOL_SOCKET, SO_SNDBUF, sendBuffer);
        }
        const int error = fresh.connectTo(address);
        if (error != 0) {
            throw std::runtime_error("no journal listens on " + socketPath + " (" +
                                     whatIsAt(socketPath, address, error) + kit::errorText(error) +
                                     "): start systemd-journald, or choose another saver");
        }
        socket = std::move(fresh);
        connected = SocketFile::at(socketPath);
        if (connected == before) {
            return;
        }
    }
}

void JournalSocket::followPath()
{
    if (socket.isOpen() && SocketFile::at(socketPath) != connected) {
        socket = kit::net::Socket();
    }
}

void JournalSocket::send(const Pieces& entry)
{
    const Clock::time_point deadline = Clock::now() + limit;
    const bool reused = socket.isOpen();
    if (!reused) {
        connect();
    }
    try {
        sendOnce(entry, deadline);
        return;
    } catch (const std::exception&) {
        socket = kit::net::Socket();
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
        socket = kit::net::Socket();
        throw;
    }
}

void JournalSocket::sendOnce(const Pieces& entry, Clock::time_point deadline) const
{
    int error = 0;
    // A datagram goes whole or not at all.
    if (socket.sendDatagram(entry.data(), entry.size(), -1, deadline, error)) {
        return;
    }
    if (error == EMSGSIZE || error == ENOBUFS) {
        sendAsFile(entry, deadline);
        return;
    }
    failedSend(error);
}

// journald reads an entry from a memory file only when it is sealed: nobody can change it
// while the journal reads it.
void JournalSocket::sendAsFile(const Pieces& entry, Clock::time_point deadline) const
{
    const kit::Fd file(kit::sys().memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (file.get() < 0) {
        throw std::runtime_error(
            failure("no memory file for a large entry: " + kit::errorText(errno)));
    }
    if (!std::all_of(entry.begin(), entry.end(),
                     [&](std::string_view piece) { return kit::writeAll(file.get(), piece); })) {
        throw std::runtime_error(
            failure("cannot fill a memory file with the entry: " + kit::errorText(errno)));
    }
    if (kit::sys().fcntl(file.get(), F_ADD_SEALS,
                         F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        throw std::runtime_error(failure("cannot seal the memory file: " + kit::errorText(errno)));
    }
    int error = 0;
    if (!socket.sendDatagram(nullptr, 0, file.get(), deadline, error)) {
        failedSend(error);
    }
}

void JournalSocket::failedSend(int error) const
{
    if (error != 0) {
        throw std::runtime_error(failure(kit::errorText(error)));
    }
    throw std::runtime_error(
        failure("the journal took nothing within " + std::to_string(limit.count()) + " ms"));
}

} // namespace savers::journal
