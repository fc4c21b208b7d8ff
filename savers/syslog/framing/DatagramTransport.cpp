#include "savers/syslog/framing/DatagramTransport.h"

#include <exception>
#include <utility>

namespace savers::syslog::framing {

using connection::Clock;

DatagramTransport::DatagramTransport(kit::net::Endpoint endpoint, std::chrono::milliseconds limit)
    : endpoint(std::move(endpoint)), limit(limit)
{
}

void DatagramTransport::connect()
{
    socket = endpoint.connect(Clock::now() + limit);
    stream = socket.isStream();
}

void DatagramTransport::sendOnce(const std::string& message)
{
    try {
        socket.sendAll(stream ? message + "\n" : message, Clock::now() + limit);
    } catch (const std::exception&) {
        socket.close();
        throw;
    }
}

void DatagramTransport::send(const std::string& message)
{
    const bool reused = socket.isOpen();
    if (!reused) {
        connect();
    }
    try {
        sendOnce(message);
        return;
    } catch (const std::exception&) {
        // A local daemon that restarted has a new socket under the same name: an old
        // connection fails, a new one may not. UDP's refusals are about an earlier datagram.
        if (!reused || !endpoint.isLocal()) {
            throw;
        }
    }
    connect();
    sendOnce(message);
}

} // namespace savers::syslog::framing
