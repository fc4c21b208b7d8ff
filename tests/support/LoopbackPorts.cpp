/*
 * Picks ports at random and keeps them through file locks, then reads /proc to tell who uses a
 * port. A LoopbackPort first locks a candidate's file and only then tries to bind it, and holds on
 * to the lock's descriptor, not to a socket. freeLoopbackPort parks such objects in a static list.
 * portHolder and clientsOf both match socket inodes from /proc/net against the open descriptors of
 * processes, and recordClients writes the result of clientsOf to a file.
 */
#include "tests/support/LoopbackPorts.h"

#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

const int lowestPort = 10000; // below it, the well-known and registered services crowd
const int highestPort = 65535;
const int pickAttempts = 2000;

// The ports to pick from: those outside [first, last] of ip_local_port_range, the larger side.
std::pair<int, int> pickRange()
{
    int first = 32768;
    int last = 60999;
    std::istringstream range(readFile("/proc/sys/net/ipv4/ip_local_port_range"));
    range >> first >> last;
    // With 32768 to 60999, the lower side has 22768 ports and the upper 4536, so the pick is from
    // 10000 to 32767.
    if (first - lowestPort >= highestPort - last) {
        return {lowestPort, first - 1};
    }
    return {last + 1, highestPort};
}

// The folder every test's picker shares; sticky and open to every user, as tests may run
// under different accounts.
std::string lockFolder()
{
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "app-test-ports";
    if (mkdir(folder.c_str(), 01777) == 0) {
        chmod(folder.c_str(), 01777); // mkdir's mode passes through the umask
    } else if (errno != EEXIST) {
        throw std::runtime_error("cannot make the port lock folder " + folder.string() + ": " +
                                 std::generic_category().message(errno));
    }
    return folder.string();
}

// The lock of port held by this descriptor, or -1 when another test holds it.
int lockPort(const std::string& folder, int port)
{
    // The file is named by the number alone, so a TCP and a UDP picker exclude each other on the
    // same port too.
    const std::string path = folder + "/" + std::to_string(port) + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        // flock needs no write access, so a read-only descriptor can hold the lock as well.
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); // another user's lock file
    }
    if (fd < 0) {
        throw std::runtime_error("cannot open the port lock " + path + ": " +
                                 std::generic_category().message(errno));
    }
    // LOCK_NB makes a taken lock fail at once instead of waiting. The lock belongs to this open of
    // the file, so a second open in the same process is refused as well.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether a socket of type can bind port on 127.0.0.1 right now.
bool bindable(int type, int port)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket() failed while looking for a free port");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // The socket goes at once, leaving the port free for the test's server; the lock is what keeps
    // other pickers off it.
    close(fd);
    return free;
}

} // namespace

LoopbackPort::LoopbackPort(int type)
{
    const auto [first, last] = pickRange();
    const std::string folder = lockFolder();
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(first, last);
    for (int attempt = 0; attempt < pickAttempts; ++attempt) {
        const int candidate = pick(random);
        // Locking comes before the bind test, so two pickers never probe the same port at once and
        // take each other's trial socket for a server.
        const int fd = lockPort(folder, candidate);
        if (fd < 0) {
            continue;
        }
        if (bindable(type, candidate)) {
            port = candidate;
            lock = fd;
            return;
        }
        // Closing the descriptor gives the lock back, so a port refused here is not kept from
        // later pickers.
        close(fd);
    }
    throw std::runtime_error("no free port on 127.0.0.1 in " + std::to_string(first) + "-" +
                             std::to_string(last) + " after " + std::to_string(pickAttempts) +
                             " tries");
}

LoopbackPort::~LoopbackPort()
{
    if (lock >= 0) {
        close(lock);
    }
}

// The source is left with lock -1, so its destructor closes nothing and the lock has one owner.
LoopbackPort::LoopbackPort(LoopbackPort&& other) noexcept
    : port(std::exchange(other.port, 0)), lock(std::exchange(other.lock, -1))
{
}

LoopbackPort& LoopbackPort::operator=(LoopbackPort&& other) noexcept
{
    if (this != &other) {
        // The port held so far is given up first; otherwise its descriptor would leak and its lock
        // would last until the process ends.
        if (lock >= 0) {
            close(lock);
        }
        port = std::exchange(other.port, 0);
        lock = std::exchange(other.lock, -1);
    }
    return *this;
}

int freeLoopbackPort(int type)
{
    static std::mutex guard;
    // Entries are never removed, so each lock lasts until the statics are destroyed at exit.
    static std::vector<LoopbackPort> kept;
    LoopbackPort port(type);
    // Read before the move below, which sets port to 0. The pick itself needs no mutex, as the
    // file locks keep threads apart; guard protects only the list.
    const int number = port.number();
    const std::lock_guard<std::mutex> hold(guard);
    kept.push_back(std::move(port));
    return number;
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
        // State 0A is LISTEN; connections accepted by a server share its local port and are left
        // out by it. The table's heading line matches no address and drops out by itself.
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
    // Another therefore also covers sockets whose owner could not be seen among the descriptors of
    // pid.
    return inodes.empty() ? PortHolder::Nobody : PortHolder::Another;
}

std::string clientsOf(int port)
{
    std::array<char, 16> server{};
    std::snprintf(server.data(), server.size(), "0100007F:%04X", static_cast<unsigned>(port));
    std::vector<std::pair<std::string, std::string>> clients; // local address, inode
    std::istringstream lines(readFile("/proc/net/tcp"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::array<std::string, inodeField + 1> field;
        for (std::string& value : field) {
            fields >> value;
        }
        // The remote address is compared here, which selects the client's end of each connection;
        // the server's end has the port in field[1].
        if (field[2] == server.data()) {
            clients.emplace_back(field[1], field[inodeField]);
        }
    }
    std::ostringstream said;
    for (const auto& [local, inode] : clients) {
        // The port is hexadecimal after the colon: "0100007F:D431" gives 54321.
        const int clientPort = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        said << "127.0.0.1:" << clientPort << " -> " << port << ": ";
        std::string owner = "no process (closed)";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            // Only the folders named by digits alone are processes. Inode 0 belongs to no process,
            // so such a client keeps the default owner text.
            if (name.find_first_not_of("0123456789") == std::string::npos && inode != "0" &&
                holds(std::stoi(name), inode)) {
                std::string command = readFile("/proc/" + name + "/cmdline");
                // The arguments in cmdline are separated by null bytes, which would not show as
                // gaps in the record.
                std::replace(command.begin(), command.end(), '\0', ' ');
                owner = "pid ";
                owner += name;
                owner += ": ";
                owner += command;
                break;
            }
        }
        said << owner << "\n";
    }
    return said.str();
}

void recordClients(const std::string& path, const std::vector<int>& ports)
{
    const std::time_t now = std::time(nullptr);
    std::array<char, 32> stamp{};
    std::tm parts{};
    // gmtime_r gives UTC, which the Z in the format states.
    std::strftime(stamp.data(), stamp.size(), "%FT%TZ", gmtime_r(&now, &parts));
    std::ofstream out(path, std::ios::app);
    out << stamp.data() << " clients of";
    for (const int port : ports) {
        out << " " << port;
    }
    out << ":\n";
    for (const int port : ports) {
        out << clientsOf(port);
    }
}
