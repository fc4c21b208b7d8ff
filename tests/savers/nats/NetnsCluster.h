#pragma once

#include "tests/support/Process.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// A three-node JetStream cluster where each node is a host of its own: a network namespace
// on a bridge (itself in a namespace), so that one node can be cut off from another, or from
// the client, with nftables rules in a namespace. Two more hosts: the client's, where the
// program runs, and the observer's, where the test's own reader and health checks run, never
// cut off. Every name and the subnet carry this process's id, so that two runs at once do not
// meet. Needs root, ip and nft: available() says why not.
class NetnsCluster {
public:
    static constexpr int nodes = 3;

    // "" when the cluster can be made here, else why not (for a skip).
    static std::string available();

    // Makes the hosts, writes the configs into folder (which must outlive this object) and
    // starts the nodes; returns once each is healthy. Throws std::runtime_error otherwise.
    explicit NetnsCluster(std::string folder);
    // Stops the nodes by their ids, then deletes the namespaces.
    ~NetnsCluster();
    NetnsCluster(const NetnsCluster&) = delete;
    NetnsCluster& operator=(const NetnsCluster&) = delete;
    NetnsCluster(NetnsCluster&&) = delete;
    NetnsCluster& operator=(NetnsCluster&&) = delete;

    // The address of node (0..2), and "nats://ADDRESS:4222" for a client.
    [[nodiscard]] std::string address(int node) const;
    [[nodiscard]] std::string url(int node) const;
    [[nodiscard]] std::string clientHost() const;   // the namespace the program runs in
    [[nodiscard]] std::string observerHost() const; // the test's own client's

    // Drops every packet between host (a namespace of this cluster) and each address, both
    // ways, until heal(host).
    void cut(const std::string& host, const std::vector<std::string>& addresses) const;
    void heal(const std::string& host) const;
    [[nodiscard]] std::string nodeHost(int node) const;

    // The command line that runs program with args in host.
    [[nodiscard]] static std::vector<std::string>
    in(const std::string& host, const std::string& program, const std::vector<std::string>& args);
    [[nodiscard]] std::string logs() const;

private:
    void ip(const std::vector<std::string>& args) const;
    void waitHealthy(int node, std::chrono::seconds limit) const;
    void teardown() noexcept;

    std::string folder;
    std::string tag;
    std::string subnet;            // "10.X.Y."
    std::vector<std::string> made; // namespaces, deleted in reverse
    std::vector<std::unique_ptr<Process>> servers;
};

// Enters the namespace for this thread's life of the object, so that the sockets opened
// meanwhile (and the threads started) belong to it; back to the thread's own on destruction.
class InNamespace {
public:
    explicit InNamespace(const std::string& host);
    ~InNamespace();
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    InNamespace(InNamespace&&) = delete;
    InNamespace& operator=(InNamespace&&) = delete;

private:
    int own = -1;
};
