#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

// A port on 127.0.0.1 free right now, for sockets of type (SOCK_STREAM or SOCK_DGRAM), found
// by binding port 0; the socket is closed again at once, so another process could still take
// it before it is used.
int freeLoopbackPort(int type = SOCK_STREAM);
// Who holds the socket bound to port on 127.0.0.1 (or on every address), from /proc/net/<table>
// ("tcp": listening sockets only, or "udp") and /proc/PID/fd: nobody yet, the process pid, or
// another process. A test server counts as up only once its own process holds its ports.
enum class PortHolder { Nobody, Process, Another };
PortHolder portHolder(const std::string& table, int port, pid_t pid);
