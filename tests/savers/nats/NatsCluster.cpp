/*
 * Runs nats-server nodes as child processes from configs it writes, and steers them with signals.
 * A node's index ties everything together: it picks the entry in each port list and the slot in
 * servers, and index 0 goes with n1.conf, n1.log and the store folder n1. The constructor goes
 * from ports to configs to spawn() to waitHealthy(), which polls the monitoring port through
 * httpGet(). A null slot marks a node that was killed: kill() leaves it, restart() fills it again
 * and the destructor passes over it. kill() and signal() need a filled slot.
 */
#include "tests/savers/nats/NatsCluster.h"

#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;

// The body of GET path from the monitoring port, or "" when it does not answer 200.
std::string httpGet(int port, const std::string& path)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each read() to 2 s, so that a node which accepts the connection but sends nothing
    // cannot hold up the polling in waitHealthy() for good.
    timeval bound{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string reply;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            std::array<char, 4096> buffer{};
            ssize_t got = 0;
            // With the connection closed after the reply, read() returning 0 marks its end. A
            // timeout gives -1, which also ends the loop and keeps what has come so far.
            while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
                reply.append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }
    close(fd);
    // An empty or cut-off reply compares unequal as well, so a failed connect ends here too.
    if (reply.compare(0, 12, "HTTP/1.0 200") != 0 && reply.compare(0, 12, "HTTP/1.1 200") != 0) {
        return {};
    }
    const std::size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

} // namespace

NatsCluster::NatsCluster(std::string folder, int nodes, const Tls* tls, const std::string& extra)
    : folder(std::move(folder))
{
    // The ports of all nodes are picked before the first config is written, since each config of a
    // cluster lists every node's route port.
    for (int node = 0; node < nodes; ++node) {
        clientPorts.emplace_back();
        routePorts.emplace_back();
        httpPorts.emplace_back();
    }
    for (std::size_t node = 0; node < clientPorts.size(); ++node) {
        const std::string name = "n" + std::to_string(node + 1);
        // The parameter folder was moved from in the initializer list, so the path must come from
        // the member.
        std::ofstream config(this->folder + "/" + name + ".conf");
        config << "server_name: " << name << "\n"
               << "listen: 127.0.0.1:" << clientPorts[node].number() << "\n"
               << "http: 127.0.0.1:" << httpPorts[node].number() << "\n"
               << "jetstream { store_dir: \"" << this->folder << "/" << name << "\" }\n";
        if (nodes > 1) {
            config << "cluster {\n  name: c1\n  listen: 127.0.0.1:" << routePorts[node].number()
                   << "\n  routes: [";
            // The node's own route port is in the list too, which makes the routes line the same
            // in every config.
            for (std::size_t peer = 0; peer < routePorts.size(); ++peer) {
                config << (peer == 0 ? " " : ", ")
                       << "nats-route://127.0.0.1:" << routePorts[peer].number();
            }
            config << " ]\n}\n";
        }
        if (tls != nullptr) {
            config << "tls {\n  cert_file: \"" << tls->cert << "\"\n  key_file: \"" << tls->key
                   << "\"\n  timeout: 2\n";
            if (!tls->clientCa.empty()) {
                config << "  ca_file: \"" << tls->clientCa << "\"\n  verify: true\n";
            }
            config << "}\n";
        }
        config << extra;
        // A null slot, which spawn() fills by index once all configs are written and closed.
        servers.emplace_back();
    }
    // All nodes start before the first wait: a clustered node is healthy only once a meta leader
    // is known, which takes a majority. Waiting for n1 before starting n2 would run into the
    // limit.
    for (int node = 0; node < nodes; ++node) {
        spawn(node);
    }
    for (int node = 0; node < nodes; ++node) {
        waitHealthy(node, 30s);
    }
}

NatsCluster::~NatsCluster()
{
    // Every node gets its signal before any is waited for, so they shut down side by side and not
    // one after the other.
    for (auto& server : servers) {
        if (server != nullptr) {
            server->signal(SIGTERM);
        }
    }
    for (auto& server : servers) {
        if (server != nullptr) {
            server->wait(10s);
        }
    }
}

void NatsCluster::spawn(int node)
{
    const std::string name = "n" + std::to_string(node + 1);
    servers[static_cast<std::size_t>(node)] =
        std::make_unique<Process>(programPath("nats-server"),
                                  std::vector<std::string>{"-c", folder + "/" + name + ".conf",
                                                           "-l", folder + "/" + name + ".log"},
                                  folder);
}

void NatsCluster::waitHealthy(int node, std::chrono::seconds limit) const
{
    const auto deadline = Process::Clock::now() + limit;
    const int port = httpPorts[static_cast<std::size_t>(node)].number();
    while (httpGet(port, "/healthz").find("\"ok\"") == std::string::npos) {
        // Checked only after a failed poll, so a node gets at least one try. The poll under way is
        // not cut short, so the wait may run somewhat past the limit.
        if (Process::Clock::now() > deadline) {
            throw std::runtime_error("nats-server n" + std::to_string(node + 1) +
                                     " not healthy within " + std::to_string(limit.count()) +
                                     " s:\n" + logs());
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::string NatsCluster::hosts() const
{
    std::string text;
    for (const LoopbackPort& port : clientPorts) {
        text +=
            (text.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port.number());
    }
    return text;
}

std::vector<std::string> NatsCluster::urls() const
{
    // In node order, so the entry at nodeOf(name) is the address of the server with that name.
    std::vector<std::string> list;
    for (const LoopbackPort& port : clientPorts) {
        list.push_back("nats://127.0.0.1:" + std::to_string(port.number()));
    }
    return list;
}

int NatsCluster::nodeOf(const std::string& serverName)
{
    // "n10" gives 9. A name without a number after its first character makes std::stoi throw
    // std::invalid_argument.
    return std::stoi(serverName.substr(1)) - 1;
}

void NatsCluster::kill(int node, int signal)
{
    auto& server = servers[static_cast<std::size_t>(node)];
    server->signal(signal);
    server->wait(10s);
    // The slot becomes null while the ports stay held, so hosts() and urls() go on listing the
    // node and restart() finds its addresses free.
    server.reset();
}

void NatsCluster::signal(int node, int signal) const
{
    const Process& server = *servers[static_cast<std::size_t>(node)];
    server.signal(signal);
    if (signal != SIGSTOP) {
        return;
    }
    // kill() returns before the node's threads have stopped: one still running may answer
    // what the test sends next. Stopped means every thread of it shows state T.
    const std::string tasks = "/proc/" + std::to_string(server.id()) + "/task";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        bool allStopped = true;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // A line looks like "71 (nats-server) T 1 ...": the name may itself hold spaces or
            // brackets, so the state is looked for two characters after the last ')'. A thread
            // that ended meanwhile leaves an empty line, which counts as not stopped and leads to
            // another round.
            const std::size_t close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') {
                allStopped = false;
                break;
            }
        }
        // If the folder cannot be opened the loop has no rounds and allStopped stays true; error
        // keeps that from passing as stopped.
        if (allStopped && !error) {
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("node " + std::to_string(node + 1) +
                                     " did not stop within 10 s of SIGSTOP");
        }
        std::this_thread::sleep_for(1ms);
    }
}

void NatsCluster::restart(int node)
{
    spawn(node);
    waitHealthy(node, 30s);
}

std::string NatsCluster::logs() const
{
    std::string text;
    for (std::size_t node = 0; node < servers.size(); ++node) {
        const std::string name = "n" + std::to_string(node + 1);
        std::ifstream log(folder + "/" + name + ".log");
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(log, line)) {
            lines.push_back(line);
        }
        const std::size_t last = 30;
        text += "--- " + name + ".log (last lines)\n";
        // With 100 lines this starts at index 70, with 12 at 0. The comparison comes first because
        // the unsigned subtraction would wrap round for a short log.
        for (std::size_t index = lines.size() > last ? lines.size() - last : 0;
             index < lines.size(); ++index) {
            text += lines[index] + "\n";
        }
    }
    return text;
}
