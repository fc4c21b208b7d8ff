#pragma once

#include "kit/net/Clock.h"
#include "kit/net/Socket.h"
#include "kit/net/SocketAddress.h"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace savers::journal {

// Which file a socket's path names: a journald that starts binds a new one under the same
// name, so a change says that the journald there is another one. The inode alone does not
// tell: a file system may give the new socket the number the old one had (ext4 does at once);
// its change time is when it was bound. Zero where nothing is there.
struct SocketFile {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t changed = 0; // nanoseconds

    static SocketFile at(const std::string& path);
    bool operator==(const SocketFile& other) const
    {
        return device == other.device && inode == other.inode && changed == other.changed;
    }
    bool operator!=(const SocketFile& other) const { return !(*this == other); }
};

// The address of the journal's socket at path, of the type given; what names the socket in
// the error when path cannot be one (too long, or with a NUL).
kit::net::SocketAddress journalAddress(const std::string& path, const std::string& what, int type);

// The journal's native socket: a datagram per entry, on a non-blocking socket of our own, so
// that a journal that stops reading fails a send after limit instead of holding it for ever
// (libsystemd's own send blocks without limit then). An entry larger than a datagram goes as
// a sealed memory file passed over the socket, as the native protocol allows.
class JournalSocket {
public:
    static constexpr const char* defaultPath = "/run/systemd/journal/socket";

    // Connects at once: a journal that is not there fails here, with a line that names path,
    // instead of every message being lost. Throws std::runtime_error.
    JournalSocket(std::string path, std::chrono::milliseconds limit);

    // Hands one whole entry to the journal, or throws std::runtime_error: refused (a stopped
    // journal leaves its socket behind), or not taken within the limit, which bounds the whole
    // send, a new connection to a restarted journal included.
    void send(const std::string& entry) { send(Pieces{entry, {}, {}}); }
    // The entry as pieces in their order, gathered by the send without a copy.
    using Pieces = std::array<std::string_view, 3>;
    void send(const Pieces& entry);

    [[nodiscard]] const std::string& path() const { return socketPath; }
    // Where the path names another socket than the one connected to, the next send goes to
    // the new one. A send finds a dead journal's socket by its refusal; this also leaves one
    // that is not dead yet, for a caller that must know which socket took an entry.
    void followPath();
    // The socket file the last entry went to: its queue holds the entry until journald reads
    // it, and dies with it where journald dies.
    [[nodiscard]] SocketFile connectedTo() const { return connected; }

private:
    void connect();
    void sendOnce(const Pieces& entry, kit::net::Clock::time_point deadline) const;
    void sendAsFile(const Pieces& entry, kit::net::Clock::time_point deadline) const;
    // What every failed hand-over begins with, the socket's own errors included.
    [[nodiscard]] std::string label() const;
    [[nodiscard]] std::string failure(const std::string& why) const;
    // Throws the failure of a send that did not go: error, or 0 for the bound passed.
    [[noreturn]] void failedSend(int error) const;

    std::string socketPath;
    std::chrono::milliseconds limit;
    kit::net::Socket socket;
    SocketFile connected;
};

} // namespace savers::journal
