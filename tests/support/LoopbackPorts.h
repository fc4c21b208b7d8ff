#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

// A port on 127.0.0.1 kept for one test for as long as this object lives, so that its server
// may stop and start again on it. Tests run side by side: every test's picker takes a lock
// file per port (app-test-ports/PORT.lock in the temporary folder, flock held by this object)
// and passes over a port another test holds, whether or not anything listens there yet. The
// ports come from outside the kernel's range for connections (ip_local_port_range), so no
// client's connection can take one between the pick and the server's bind. A port that
// something outside the tests listens on is passed over too.
class LoopbackPort {
public:
    explicit LoopbackPort(int type = SOCK_STREAM);
    ~LoopbackPort();
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;
    LoopbackPort(LoopbackPort&& other) noexcept;
    LoopbackPort& operator=(LoopbackPort&& other) noexcept;

    [[nodiscard]] int number() const { return port; }

private:
    int port = 0;
    int lock = -1;
};

// A port as LoopbackPort picks it, kept for this test process's whole life, for sockets of
// type (SOCK_STREAM or SOCK_DGRAM).
int freeLoopbackPort(int type = SOCK_STREAM);
// Who holds the socket bound to port on 127.0.0.1 (or on every address), from /proc/net/<table>
// ("tcp": listening sockets only, or "udp") and /proc/PID/fd: nobody yet, the process pid, or
// another process. A test server counts as up only once its own process holds its ports.
enum class PortHolder { Nobody, Process, Another };
PortHolder portHolder(const std::string& table, int port, pid_t pid);

// The clients connected to port on 127.0.0.1 right now, one line each with the client's own
// port and the process that holds its socket ("pid N: command line"), from /proc/net/tcp and
// /proc/PID/fd; for a failed test's record of who reached its server.
std::string clientsOf(int port);
// Appends to the file at path the time and clientsOf each of ports.
void recordClients(const std::string& path, const std::vector<int>& ports);
