/*
 * Builds a small network inside one machine and runs a nats-server cluster on it: a bridge in its
 * own network namespace, joined by veth pairs to one namespace per node, one for the client and
 * one for the observer. The constructor makes the namespaces, writes the three configs, starts the
 * servers and then polls their monitoring port until they are healthy. Setup commands go through
 * run(), which turns a failure into an exception, and the constructor answers that by undoing what
 * was made so far. The list of made namespaces and the list of servers drive teardown(). cut() and
 * heal() add and remove a packet filter in one host while the cluster runs.
 */
#include "tests/savers/nats/NetnsCluster.h"

#include "tests/support/TestCertificates.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;

// The nodes can share these port numbers because each listens on an address of its own.
const int clientPort = 4222;
const int routePort = 6222;
const int monitorPort = 8222;

// The body of GET path from address:port, opened in the observer's namespace, or "" when it
// does not answer 200.
std::string httpGet(const std::string& host, const std::string& address, int port,
                    const std::string& path)
{
    // A socket belongs to the namespace it was created in for its whole life. The thread therefore
    // enters the host's namespace for the socket() call alone, and the connection below still goes
    // out from that host after the thread is back in its own.
    int fd = -1;
    {
        const InNamespace inside(host);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
        return {};
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    // Without these bounds a peer that drops packets would hold the caller for the kernel's much
    // longer timeouts. On Linux the send timeout limits connect() as well.
    timeval bound{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    std::string reply;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
        const std::string request =
            "GET " + path + " HTTP/1.0\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            std::array<char, 4096> buffer{};
            ssize_t got = 0;
            // The request asks for the connection to be closed after the reply, so end of file
            // marks the end of the body and no length has to be parsed.
            while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
                reply.append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }
    close(fd);
    // Twelve characters cover the version and the status code. An empty or shorter reply, as after
    // a failed connect, compares unequal and also gives "".
    if (reply.compare(0, 12, "HTTP/1.0 200") != 0 && reply.compare(0, 12, "HTTP/1.1 200") != 0) {
        return {};
    }
    const std::size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

// Runs a command to its end within 20 seconds and returns its standard output. Any result but
// "exit 0" throws with the command line and its error output. The command must not be empty, since
// its first element is the program.
std::string run(const std::vector<std::string>& command, const std::string& workDir)
{
    Process process(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                    workDir);
    const std::string how = process.wait(20s);
    if (how != "exit 0") {
        std::string line;
        for (const std::string& part : command) {
            line += part + " ";
        }
        throw std::runtime_error(line + "failed (" + how + "): " + process.err());
    }
    return process.out();
}

} // namespace

InNamespace::InNamespace(const std::string& host)
{
    // setns() moves the calling thread and not the whole process, so the namespace to return to is
    // read from thread-self. This descriptor stays open until the destructor needs it; the
    // target's can be closed once the thread is inside.
    own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + host).c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
        if (target >= 0) {
            close(target);
        }
        throw std::runtime_error("cannot enter the network namespace " + host);
    }
    close(target);
}

// Must run on the thread that constructed the object, because setns() acts on its caller. The
// result is dropped, as a destructor has no way to report it.
InNamespace::~InNamespace()
{
    static_cast<void>(setns(own, CLONE_NEWNET));
    close(own);
}

// Returns the first obstacle found: root is checked before the tools, and the tools in the order
// listed.
std::string NetnsCluster::available()
{
    if (geteuid() != 0) {
        return "a cluster in network namespaces needs root";
    }
    for (const char* tool : {"ip", "nft", "nats-server"}) {
        if (access(programPath(tool).c_str(), X_OK) != 0) {
            return std::string("a cluster in network namespaces needs ") + tool;
        }
    }
    return {};
}

NetnsCluster::NetnsCluster(std::string folder) : folder(std::move(folder))
{
    // The second octet falls in 100..199 and the third in 0..249. Process 12345 gets 100 + 45 =
    // 145 and 123 % 250 = 123, so its subnet is "10.145.123.".
    const int pid = getpid();
    tag = std::to_string(pid);
    const int spread = 250;
    subnet =
        "10." + std::to_string(100 + pid % 100) + "." + std::to_string(pid / 100 % spread) + ".";
    try {
        const std::string bridge = "nb-" + tag;
        ip({"netns", "add", bridge});
        // A namespace is noted once its creation has succeeded, so teardown() deletes just those
        // that exist, even when a later step throws.
        made.push_back(bridge);
        ip({"-n", bridge, "link", "add", "br0", "type", "bridge"});
        ip({"-n", bridge, "link", "set", "br0", "up"});
        // The order fixes the addresses: index + 1 is the last octet, so the nodes get .1 to .3,
        // the client .4 and the observer .5. address() counts on the nodes coming first.
        const std::vector<std::string> hosts = {nodeHost(0), nodeHost(1), nodeHost(2), clientHost(),
                                                observerHost()};
        for (std::size_t index = 0; index < hosts.size(); ++index) {
            const std::string& host = hosts[index];
            const std::string number = std::to_string(index + 1);
            ip({"netns", "add", host});
            made.push_back(host);
            // Both ends of the pair are created directly in their namespaces, eN in the host and
            // pN beside the bridge, so the machine's own namespace never holds these interface
            // names.
            ip({"link", "add", "e" + number, "netns", host, "type", "veth", "peer", "name",
                "p" + number, "netns", bridge});
            ip({"-n", bridge, "link", "set", "p" + number, "master", "br0", "up"});
            ip({"-n", host, "addr", "add", subnet + number + "/24", "dev", "e" + number});
            ip({"-n", host, "link", "set", "e" + number, "up"});
            // A new network namespace starts with its loopback interface down.
            ip({"-n", host, "link", "set", "lo", "up"});
        }
        for (int node = 0; node < nodes; ++node) {
            const std::string name = "n" + std::to_string(node + 1);
            std::ofstream config(this->folder + "/" + name + ".conf");
            config << "server_name: " << name << "\n"
                   << "listen: " << address(node) << ":" << clientPort << "\n"
                   << "http: " << address(node) << ":" << monitorPort << "\n"
                   << "jetstream { store_dir: \"" << this->folder << "/" << name << "\" }\n"
                   << "cluster {\n  name: c1\n  listen: " << address(node) << ":" << routePort
                   << "\n  routes: [";
            // The route list is the same in each config and includes the node itself.
            for (int peer = 0; peer < nodes; ++peer) {
                config << (peer == 0 ? " " : ", ") << "nats-route://" << address(peer) << ":"
                       << routePort;
            }
            config << " ]\n}\n";
        }
        for (int node = 0; node < nodes; ++node) {
            const std::string name = "n" + std::to_string(node + 1);
            const std::vector<std::string> command = in(nodeHost(node), programPath("nats-server"),
                                                        {"-c", this->folder + "/" + name + ".conf",
                                                         "-l", this->folder + "/" + name + ".log"});
            servers.push_back(std::make_unique<Process>(
                command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                this->folder));
        }
        // Waiting starts after the last server is launched: a node alone has no majority of the
        // three, so waiting inside the loop above could run into the limit.
        for (int node = 0; node < nodes; ++node) {
            waitHealthy(node, 30s);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the cleanup has to
        // be called here.
        teardown();
        throw;
    }
}

NetnsCluster::~NetnsCluster()
{
    teardown();
}

// Signals all servers before waiting for the first, so that they shut down side by side.
// Namespaces go in reverse order, the bridge's last. The deletions use Process directly instead of
// ip(), which throws on a failed command: here a failed deletion is passed over and the rest still
// go. Both lists end up empty.
void NetnsCluster::teardown() noexcept
{
    for (auto& server : servers) {
        server->signal(SIGTERM);
    }
    for (auto& server : servers) {
        server->wait(10s);
    }
    servers.clear();
    for (auto name = made.rbegin(); name != made.rend(); ++name) {
        Process remove(programPath("ip"), {"netns", "del", *name}, folder);
        remove.wait(10s);
    }
    made.clear();
}

// The node must be in 0..2, which is not checked: 3 would give the client's address.
std::string NetnsCluster::address(int node) const
{
    return subnet + std::to_string(node + 1);
}

std::string NetnsCluster::url(int node) const
{
    return "nats://" + address(node) + ":" + std::to_string(clientPort);
}

std::string NetnsCluster::nodeHost(int node) const
{
    return "nn" + std::to_string(node + 1) + "-" + tag;
}

std::string NetnsCluster::clientHost() const
{
    return "nc-" + tag;
}

std::string NetnsCluster::observerHost() const
{
    return "no-" + tag;
}

// Builds the command without running it. "ip netns exec" replaces itself with the program, so a
// signal sent to the started process reaches the program itself.
std::vector<std::string> NetnsCluster::in(const std::string& host, const std::string& program,
                                          const std::vector<std::string>& args)
{
    std::vector<std::string> command = {programPath("ip"), "netns", "exec", host, program};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

void NetnsCluster::ip(const std::vector<std::string>& args) const
{
    std::vector<std::string> command = {programPath("ip")};
    command.insert(command.end(), args.begin(), args.end());
    run(command, folder);
}

void NetnsCluster::cut(const std::string& host, const std::vector<std::string>& addresses) const
{
    // The chains have no policy, so they accept by default and just the listed peers are dropped,
    // one rule for each direction. A second cut of the same host adds to the first. The inner
    // block closes the file, which puts the rules on disk before nft reads them.
    const std::string rules = folder + "/cut-" + host + ".nft";
    {
        std::ofstream file(rules);
        file << "table inet cut {\n"
             << "  chain in { type filter hook input priority 0; }\n"
             << "  chain out { type filter hook output priority 0; }\n"
             << "}\n";
        for (const std::string& peer : addresses) {
            file << "add rule inet cut in ip saddr " << peer << " drop\n"
                 << "add rule inet cut out ip daddr " << peer << " drop\n";
        }
    }
    run(in(host, programPath("nft"), {"-f", rules}), folder);
}

// Removes the whole table, and with it the rules of all earlier cuts of this host. Without a cut
// there is no table, nft fails and run() throws.
void NetnsCluster::heal(const std::string& host) const
{
    run(in(host, programPath("nft"), {"delete", "table", "inet", "cut"}), folder);
}

void NetnsCluster::waitHealthy(int node, std::chrono::seconds limit) const
{
    const auto deadline = Process::Clock::now() + limit;
    // A refused connection or a status other than 200 gives "", which counts as not yet healthy.
    // The limit is checked between probes, so a slow probe can carry the wait past it.
    while (httpGet(observerHost(), address(node), monitorPort, "/healthz").find("\"ok\"") ==
           std::string::npos) {
        if (Process::Clock::now() > deadline) {
            throw std::runtime_error("nats-server n" + std::to_string(node + 1) +
                                     " not healthy within " + std::to_string(limit.count()) +
                                     " s:\n" + logs());
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::string NetnsCluster::logs() const
{
    std::string text;
    for (int node = 0; node < nodes; ++node) {
        const std::string name = "n" + std::to_string(node + 1);
        std::ifstream log(folder + "/" + name + ".log");
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(log, line)) {
            lines.push_back(line);
        }
        const std::size_t last = 30;
        text += "--- " + name + ".log (last lines)\n";
        // The comparison keeps the unsigned subtraction from wrapping: 100 lines start at index
        // 70, 12 lines at 0. A log that cannot be opened leaves just its heading.
        for (std::size_t index = lines.size() > last ? lines.size() - last : 0;
             index < lines.size(); ++index) {
            text += lines[index] + "\n";
        }
    }
    return text;
}
