#include "DatagramTransport.h"

#include <exception>
#include <utility>

DatagramTransport::DatagramTransport(const SocketAddress& address, std::string name,
                                     std::chrono::milliseconds limit)
    : address(address), name(std::move(name)), limit(limit)
{
}

void DatagramTransport::send(const std::string& message)
{
    const bool reused = socket.isOpen();
    if (!reused) {
        socket = Socket::connect(address, name, Socket::Clock::now() + limit);
    }
    try {
        socket.sendAll(message, Socket::Clock::now() + limit);
        return;
    } catch (const std::exception&) {
        socket.close();
        // A local daemon that restarted has a new socket under the same name: an old
        // connection fails, a new one may not. UDP's refusals are about an earlier datagram.
        if (!reused || address.family != AF_UNIX) {
            throw;
        }
    }
    socket = Socket::connect(address, name, Socket::Clock::now() + limit);
    try {
        socket.sendAll(message, Socket::Clock::now() + limit);
    } catch (const std::exception&) {
        socket.close();
        throw;
    }
}
