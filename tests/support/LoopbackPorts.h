#pragma once

#include <sys/socket.h>

// A port on 127.0.0.1 free right now, for sockets of type (SOCK_STREAM or SOCK_DGRAM), found
// by binding port 0; the socket is closed again at once, so another process could still take
// it before it is used.
int freeLoopbackPort(int type = SOCK_STREAM);
// Whether a TCP socket listens on 127.0.0.1:port.
bool listeningOnLoopback(int port);
