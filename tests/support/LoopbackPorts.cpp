#include "LoopbackPorts.h"

#include "TestSupport.h"

#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

int freeLoopbackPort(int type)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket() failed while looking for a free port");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    if (port == 0) {
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    return port;
}

bool listeningOnLoopback(int port)
{
    std::array<char, 16> local{};
    std::snprintf(local.data(), local.size(), "0100007F:%04X", static_cast<unsigned>(port));
    std::istringstream lines(readFile("/proc/net/tcp"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string address;
        std::string remote;
        std::string state;
        fields >> slot >> address >> remote >> state;
        if (address == local.data() && state == "0A") {
            return true;
        }
    }
    return false;
}
