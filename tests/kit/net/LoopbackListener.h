#pragma once

// A server's listening socket for the tests of the network code, on a loopback address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

// A port a listener asks for by number, where the kernel's choice will not do.
struct WantedPort {
    int number = 0;
};

// A listening socket on a loopback address, port chosen by the kernel unless one is wanted.
class Listener {
public:
    explicit Listener(int family, int backlog = 4) : Listener(family, WantedPort{}, backlog) {}
    Listener(int family, WantedPort wanted, int backlog = 4)
        : fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            auto* six = reinterpret_cast<sockaddr_in6*>(&address);
            six->sin6_family = AF_INET6;
            six->sin6_addr = in6addr_loopback;
            six->sin6_port = htons(static_cast<std::uint16_t>(wanted.number));
            length = sizeof *six;
        } else {
            auto* four = reinterpret_cast<sockaddr_in*>(&address);
            four->sin_family = AF_INET;
            four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            four->sin_port = htons(static_cast<std::uint16_t>(wanted.number));
            length = sizeof *four;
        }
        auto* any = reinterpret_cast<sockaddr*>(&address);
        if (bind(fd, any, length) != 0 || listen(fd, backlog) != 0 ||
            getsockname(fd, any, &length) != 0) {
            close(fd);
            throw std::runtime_error("cannot listen on loopback");
        }
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    ~Listener() { close(fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    Listener(Listener&&) = delete;
    Listener& operator=(Listener&&) = delete;

    // The next connection, or -1 if none comes within limit.
    int accept(std::chrono::milliseconds limit) const
    {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(limit.count())) != 1) {
            return -1;
        }
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    int port = 0;

private:
    int fd;
};
