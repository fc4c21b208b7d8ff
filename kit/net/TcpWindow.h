#pragma once

namespace kit::net {

// Whether the peer of the TCP socket fd advertises a zero window (its receive buffer is full):
// it lives, and takes nothing for now. False for any other socket, or a kernel that does not
// say (before Linux 5.4).
bool peerWindowClosed(int fd);

} // namespace kit::net
