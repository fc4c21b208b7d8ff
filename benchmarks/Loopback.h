/*
 * Opens an IPv4 TCP socket, connects it to the loopback address and returns it as a kit::Fd, or
 * throws when either step fails.
 */
#pragma once

#include "kit/Fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace bench {

// A blocking TCP connection of a floor's own to 127.0.0.1:port.
inline kit::Fd loopbackConnection(int port)
{
    kit::Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The cast keeps only the low 16 bits, so port must lie within 0 to 65535.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The descriptor is tested first, so connect is not called when socket failed.
    if (fd.get() < 0 ||
        connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), // NOLINT: POSIX
                sizeof address) != 0) {
        throw std::runtime_error("floor: cannot connect to port " + std::to_string(port));
    }
    return fd;
}

} // namespace bench
