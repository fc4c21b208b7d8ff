#include "LoopbackPorts.h"

#include "TestSupport.h"

#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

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

namespace {

const std::size_t inodeField = 9; // in a line of /proc/net/tcp or /proc/net/udp

// The inodes of the sockets bound to port on 127.0.0.1 or on every address, from
// /proc/net/<table>: for tcp the listening ones only. A socket that no process holds any
// more (TIME_WAIT) has inode 0 and takes nothing from a new listener.
std::vector<std::string> socketsOn(const std::string& table, int port)
{
    std::array<char, 16> loopback{};
    std::array<char, 16> any{};
    std::snprintf(loopback.data(), loopback.size(), "0100007F:%04X", static_cast<unsigned>(port));
    std::snprintf(any.data(), any.size(), "00000000:%04X", static_cast<unsigned>(port));
    std::vector<std::string> inodes;
    std::istringstream lines(readFile("/proc/net/" + table));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::array<std::string, inodeField + 1> field;
        for (std::string& value : field) {
            fields >> value;
        }
        const std::string& local = field[1];
        const bool bound = local == loopback.data() || local == any.data();
        if (bound && (table != "tcp" || field[3] == "0A") && field[inodeField] != "0") {
            inodes.push_back(field[inodeField]);
        }
    }
    return inodes;
}

// Whether process pid has the socket with this inode open.
bool holds(pid_t pid, const std::string& inode)
{
    const std::string wanted = "socket:[" + inode + "]";
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError).string() == wanted) {
            return true;
        }
    }
    return false;
}

} // namespace

PortHolder portHolder(const std::string& table, int port, pid_t pid)
{
    const std::vector<std::string> inodes = socketsOn(table, port);
    for (const std::string& inode : inodes) {
        if (holds(pid, inode)) {
            return PortHolder::Process;
        }
    }
    return inodes.empty() ? PortHolder::Nobody : PortHolder::Another;
}
