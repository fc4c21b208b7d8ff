/*
 * Sets up the real and the faked servers that the saver's tests connect to. The constructor of
 * PostgresServer runs initdb, appends its settings, puts the password rules ahead of the trust
 * rules and starts the server; start, stop and restart then go through pgCtl, and statements go
 * through psql over the socket folder. NetworkNamespace makes its sockets on a thread that has
 * entered the namespace, and such a socket can be handed to PasswordAskingServer. That one answers
 * on a thread of its own until its pipe is closed, and shares the bytes and the connection count
 * with the test under a mutex.
 */
#include "tests/savers/postgresql/PostgresServer.h"

#include "tests/savers/postgresql/ServerUser.h"

#include "tests/support/Process.h"
#include "tests/support/TestCertificates.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string binaries = "/usr/lib/postgresql/15/bin/";

} // namespace

PostgresServer::PostgresServer(const std::string& folder, const std::string& certificate,
                               const std::string& key, const std::string& authority)
    : folder(folder)
{
    // The folders and ca.crt change owner before initdb, which runs as the server's user and must
    // be able to create data inside folder. The copy of ca.crt does not overwrite, so a folder
    // used before throws here.
    fs::create_directories(socketFolder());
    fs::copy_file(authority, folder + "/ca.crt");
    pgtest::giveToServerUser(folder);
    pgtest::giveToServerUser(socketFolder());
    pgtest::giveToServerUser(folder + "/ca.crt");
    copyKeyPair(certificate, key);
    pgtest::runAsServerUser(
        binaries + "initdb",
        {"-D", folder + "/data", "-U", "postgres", "--auth=trust", "-E", "UTF8", "--no-sync"},
        folder);
    // Appended, because PostgreSQL takes the last value when a setting stands twice in the file,
    // so these win over what initdb wrote. port() is usable here: the port is a member, made
    // before this body runs.
    std::ofstream config(folder + "/data/postgresql.conf", std::ios::app);
    config << "listen_addresses = '127.0.0.1'\n"
           << "port = " << port() << "\n"
           << "unix_socket_directories = '" << socketFolder() << "'\n"
           << "ssl = on\n"
           << "ssl_cert_file = '" << folder << "/server.crt'\n"
           << "ssl_key_file = '" << folder << "/server.key'\n"
           << "ssl_ca_file = '" << folder << "/ca.crt'\n"
           << "fsync = off\n" // the tests crash the server, not the machine
           // "connection authorized: user=..." in the log: which roles got in.
           << "log_connections = on\n";
    // Closing flushes the settings to disk; the server started below reads the file.
    config.close();
    // Before initdb's trust lines, which take every role: the roles that must give a password
    // over TLS.
    const std::string rules = folder + "/data/pg_hba.conf";
    // initdb's own lines are read whole and the stream closed before the file is truncated for
    // rewriting. The first line that matches a connection decides in pg_hba.conf, so the order of
    // writing is what makes the password rules count.
    std::string trusted;
    {
        std::ifstream in(rules);
        trusted.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::ofstream hba(rules, std::ios::trunc);
    for (const PasswordRole& role : passwordRoles) {
        hba << "hostssl all " << role.name << " 127.0.0.1/32 " << role.method << "\n";
    }
    hba << trusted;
    hba.close();
    start();
    // Roles can be made once the server answers, so this comes after start(). Name and password go
    // into the statement unescaped and must hold no single quote.
    for (const PasswordRole& role : passwordRoles) {
        sql("postgres",
            "CREATE ROLE " + std::string(role.name) + " LOGIN PASSWORD '" + passwordOf(role) + "'");
    }
}

// The password follows from the name, so a test can write a password file without asking the
// server: scram_user has secret-of-scram_user.
std::string PostgresServer::passwordOf(const PasswordRole& role)
{
    return std::string("secret-of-") + role.name;
}

// Reads the file anew at each call, so two calls can be compared to see what was logged between
// them. A file that cannot be opened gives an empty string.
std::string PostgresServer::log() const
{
    std::ifstream in(folder + "/server.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

PostgresServer::~PostgresServer()
{
    // A destructor must not throw, and stop() does when pg_ctl fails, as it does for a server that
    // a test has already stopped; the process is then dealt with by its id.
    try {
        stop();
    } catch (const std::exception&) {
        killByPid();
    }
}

void PostgresServer::killByPid() const
{
    // SIGQUIT is PostgreSQL's immediate shutdown. postmaster is still 0 when no start got as far
    // as reading the pid file, and kill(0, ...) would signal the test's own process group, hence
    // the check.
    if (postmaster <= 0 || kill(postmaster, SIGQUIT) != 0) {
        return; // already down
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Signal 0 delivers nothing and tells whether the process still exists. It is asked every 20
    // ms for up to 10 s, after which SIGKILL takes a server that has not ended.
    while (kill(postmaster, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(postmaster, SIGKILL);
}

void PostgresServer::copyKeyPair(const std::string& certificate, const std::string& key) const
{
    // The names in folder stay the same and the contents are replaced, so the configuration never
    // needs a change. The mode 0600 is needed: PostgreSQL refuses a key file of its own user that
    // group or others can read.
    for (const auto& [from, to] : {std::pair{certificate, std::string("/server.crt")},
                                   std::pair{key, std::string("/server.key")}}) {
        fs::copy_file(from, folder + to, fs::copy_options::overwrite_existing);
        pgtest::giveToServerUser(folder + to);
        chmod((folder + to).c_str(), S_IRUSR | S_IWUSR);
    }
}

void PostgresServer::pgCtl(const std::string& action)
{
    // With -w pg_ctl returns once the action is complete, or fails after the 30 s of -t. Callers
    // can therefore connect right after start() or crashRestart().
    std::vector<std::string> args{"-D", folder + "/data", "-l", folder + "/server.log", "-w", "-t",
                                  "30"};
    if (action == "restart") {
        // Immediate mode skips the shutdown checkpoint, so the new server has to recover from its
        // log as after a crash.
        args.insert(args.end(), {"-m", "immediate"});
    }
    if (action == "stop") {
        // Fast mode disconnects the clients that are still there and does not wait for them to
        // leave.
        args.insert(args.end(), {"-m", "fast"});
    }
    args.push_back(action);
    pgtest::runAsServerUser(binaries + "pg_ctl", args, folder);
    if (action != "stop") {
        // postmaster.pid's first line: the server's process, once pg_ctl -w has seen it up.
        std::ifstream pidFile(folder + "/data/postmaster.pid");
        // Read again after each start and restart, as the process is a new one; a stop leaves the
        // old number standing.
        pidFile >> postmaster;
    }
}

void PostgresServer::start()
{
    pgCtl("start");
}

void PostgresServer::stop()
{
    pgCtl("stop");
}

void PostgresServer::crashRestart()
{
    pgCtl("restart");
}

void PostgresServer::useCertificate(const std::string& certificate, const std::string& key)
{
    // The files must be in place before the reload, which makes the server read them again.
    copyKeyPair(certificate, key);
    sql("postgres", "SELECT pg_reload_conf()");
}

std::string PostgresServer::sql(const std::string& database, const std::string& statement) const
{
    // The flags leave the bare rows in the output: no psqlrc (-X), no alignment (-A), no header or
    // footer (-t), no command messages (-q). A count of 3 comes back as "3\n". The statement is an
    // argument of its own and passes no shell.
    return pgtest::runToEnd(binaries + "psql",
                            {"-h", socketFolder(), "-p", std::to_string(port()), "-U", "postgres",
                             "-d", database, "-v", "ON_ERROR_STOP=1", "-XAtq", "-c", statement},
                            folder);
}

void PostgresServer::createDatabase(const std::string& name) const
{
    // Quoted so that capitals in the name survive. It is sent alone, since CREATE DATABASE cannot
    // run inside a transaction and psql sends one -c string as one request.
    sql("postgres", "CREATE DATABASE \"" + name + "\"");
}

namespace {

// The first path that can be executed, or an empty string when there is none, which available()
// takes as a reason to skip.
std::string ipProgram()
{
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return "";
}

void ip(const std::vector<std::string>& args)
{
    pgtest::runToEnd(ipProgram(), args, "/");
}

} // namespace

int tcpListener(const std::string& address, int port)
{
    const int made = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    // Lets a port be bound again while old connections on it are in TIME_WAIT. A failed socket()
    // is noticed below, together with bind and listen.
    setsockopt(made, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (made < 0 || bind(made, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        listen(made, 16) != 0) {
        if (made >= 0) {
            close(made);
        }
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
    }
    return made;
}

bool NetworkNamespace::available()
{
    return geteuid() == 0 && !ipProgram().empty();
}

NetworkNamespace::NetworkNamespace(const std::string& address)
    : label("pgsaver-" + std::to_string(getpid()))
{
    // Outside the try: when the add itself fails there is no namespace to delete.
    ip({"netns", "add", label});
    try {
        ip({"-n", label, "link", "set", "lo", "up"});
        // A veth pair with both ends inside: the dummy driver is not on every kernel.
        ip({"-n", label, "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
        ip({"-n", label, "addr", "add", address + "/24", "dev", "v0"});
        ip({"-n", label, "link", "set", "v0", "up"});
        ip({"-n", label, "link", "set", "v1", "up"});
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so a half-made
        // namespace is deleted here.
        ip({"netns", "del", label});
        throw;
    }
}

NetworkNamespace::~NetworkNamespace()
{
    try {
        ip({"netns", "del", label});
    } catch (const std::exception&) {
        // nothing left to do: the name has this process's id, the next run takes another
    }
}

std::vector<std::string> NetworkNamespace::exec() const
{
    return {ipProgram(), "netns", "exec", label};
}

int NetworkNamespace::listenOn(const std::string& address, int port) const
{
    // The lambda may hold references to the arguments, as inside() joins its thread before it
    // returns.
    return inside([&address, port] { return tcpListener(address, port); });
}

int NetworkNamespace::silentUdp(const std::string& address, int port) const
{
    return inside([&address, port] {
        const int made = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &where.sin_addr);
        if (made < 0 || bind(made, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
            if (made >= 0) {
                close(made);
            }
            throw std::runtime_error("cannot bind UDP " + address + ":" + std::to_string(port));
        }
        return made;
    });
}

int NetworkNamespace::inside(const std::function<int()>& make) const
{
    // The thread writes both variables and this function reads them after the join, so they need
    // no lock. An empty failure means success. An exception cannot cross the thread's end, so its
    // text is carried over and thrown again by the caller's thread.
    int made = -1;
    std::string failure;
    // setns changes the calling thread alone; a socket stays in the namespace it was made in.
    std::thread entered([&] {
        const int space = open(("/var/run/netns/" + label).c_str(), O_RDONLY | O_CLOEXEC);
        if (space < 0 || setns(space, CLONE_NEWNET) != 0) {
            failure = "cannot enter the network namespace " + label;
            if (space >= 0) {
                close(space);
            }
            return;
        }
        // The thread stays in the namespace without the descriptor, so it can be closed before
        // make runs.
        close(space);
        try {
            made = make();
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
    });
    entered.join();
    if (!failure.empty()) {
        throw std::runtime_error(failure);
    }
    return made;
}

PasswordAskingServer::PasswordAskingServer(int fd) : listener(fd)
{
    // The object owns the listening socket from here on, so a constructor that fails must close
    // it. The thread starts last, when all that serve() reads is set.
    if (pipe2(stopPipe.data(), O_CLOEXEC) != 0) {
        close(listener);
        throw std::runtime_error("cannot make a pipe");
    }
    worker = std::thread([this] { serve(); });
}

PasswordAskingServer::~PasswordAskingServer()
{
    // Closing the write end wakes poll in serve() with a hang-up on the read end; no byte is
    // needed. The read end and the listener are closed after the join, because the thread still
    // polls them until then.
    close(stopPipe[1]);
    worker.join();
    close(stopPipe[0]);
    close(listener);
}

std::string PasswordAskingServer::received() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return bytes;
}

int PasswordAskingServer::connections() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return accepted;
}

void PasswordAskingServer::serve()
{
    // The SSLRequest's code, and AuthenticationCleartextPassword: 'R', length 8, code 3.
    // The SSLRequest's and the GSSENCRequest's codes begin alike (80877103, 80877104);
    // AuthenticationCleartextPassword is 'R', length 8, code 3.
    const std::array<unsigned char, 3> encryptionRequest{0x04, 0xd2, 0x16};
    const std::array<char, 9> askPassword{'R', 0, 0, 0, 8, 0, 0, 0, 3};
    std::vector<int> clients;
    for (;;) {
        // Built afresh each round: index 0 is the stop pipe, 1 the listener, and the clients
        // follow from 2. A client accepted in this round is first polled in the next.
        std::vector<pollfd> watched{{stopPipe[0], POLLIN, 0}, {listener, POLLIN, 0}};
        for (const int client : clients) {
            watched.push_back({client, POLLIN, 0});
        }
        if (poll(watched.data(), watched.size(), -1) < 0) {
            continue;
        }
        if (watched[0].revents != 0) {
            break;
        }
        if ((watched[1].revents & POLLIN) != 0) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                clients.push_back(client);
                const std::lock_guard<std::mutex> lock(mutex);
                ++accepted;
            }
        }
        for (std::size_t i = 2; i < watched.size(); ++i) {
            // Any event counts, not just POLLIN, so a hang-up or an error also leads to the read,
            // which then gives 0 or -1 and drops the client.
            if (watched[i].revents == 0) {
                continue;
            }
            std::array<char, 4096> chunk{};
            const ssize_t got = read(watched[i].fd, chunk.data(), chunk.size());
            if (got <= 0) {
                close(watched[i].fd);
                // Erasing from clients is harmless to this loop, which walks the separate list
                // watched.
                clients.erase(std::find(clients.begin(), clients.end(), watched[i].fd));
                continue;
            }
            const std::string part(chunk.data(), static_cast<std::size_t>(got));
            {
                const std::lock_guard<std::mutex> lock(mutex);
                bytes += part;
            }
            // One packet a read is enough for this: a client sends each and waits.
            const bool askedForTls =
                part.size() == 8 &&
                std::equal(encryptionRequest.begin(), encryptionRequest.end(),
                           reinterpret_cast<const unsigned char*>(part.data()) + 4);
            if (askedForTls) {
                // A single 'N' declines encryption. The client then either goes on in clear text
                // with its startup packet or gives up, as its sslmode says.
                [[maybe_unused]] const ssize_t sent = write(watched[i].fd, "N", 1);
            } else if (part.size() > 8 && part[4] == 0 && part[5] == 3) {
                // A StartupMessage of protocol 3.0.
                [[maybe_unused]] const ssize_t sent =
                    write(watched[i].fd, askPassword.data(), askPassword.size());
            }
        }
    }
    // Reached when the stop pipe wakes the loop; clients that never hung up are closed here.
    for (const int client : clients) {
        close(client);
    }
}
