#include "TcpTransport.h"

#include <array>
#include <exception>
#include <utility>

TcpTransport::TcpTransport(Endpoint endpoint, std::chrono::milliseconds limit)
    : endpoint(std::move(endpoint)), limit(limit)
{
}

TcpTransport::TcpTransport(const SocketAddress& address, std::string name,
                           std::chrono::milliseconds limit)
    : TcpTransport(Endpoint(address, std::move(name)), limit)
{
}

void TcpTransport::send(const std::string& message)
{
    // A syslog server sends nothing on this connection: anything readable means it has
    // closed it (a restart, an idle timeout), so connect again rather than send into it.
    if (socket.isOpen() && socket.readable()) {
        socket.close();
    }
    if (!socket.isOpen()) {
        socket = endpoint.connect(Socket::Clock::now() + limit);
    }
    try {
        socket.sendAll(std::to_string(message.size()) + " " + message,
                       Socket::Clock::now() + limit);
    } catch (const std::exception&) {
        socket.close();
        throw;
    }
}
