#pragma once

#include "tests/support/LoopbackPorts.h"
#include "tests/support/Process.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// Private nats-servers with JetStream for one test binary, run as its children from configs in
// its folder: one node, or a cluster of three with routes between them, each with its client,
// route and monitoring ports on 127.0.0.1 picked free and kept for this object's life, so that
// a node may be killed and started again on the same ports and store.
class NatsCluster {
public:
    struct Tls {
        std::string cert;
        std::string key;
        std::string clientCa; // when set, clients need a certificate it signed
    };

    // Writes the configs into folder (which must exist and outlive this object) and starts
    // every node; returns once each says it is healthy (JetStream knows its meta leader).
    // Throws std::runtime_error with the nodes' logs when they are not within 30 s. extra is
    // added to every node's config as it is (an authorization block, an operator's accounts).
    NatsCluster(std::string folder, int nodes, const Tls* tls = nullptr,
                const std::string& extra = "");
    ~NatsCluster();
    NatsCluster(const NatsCluster&) = delete;
    NatsCluster& operator=(const NatsCluster&) = delete;
    NatsCluster(NatsCluster&&) = delete;
    NatsCluster& operator=(NatsCluster&&) = delete;

    // "127.0.0.1:P1,127.0.0.1:P2,..." for the saver's argument after its scheme.
    [[nodiscard]] std::string hosts() const;
    // "nats://127.0.0.1:P" of each node, for a client of the test's own.
    [[nodiscard]] std::vector<std::string> urls() const;
    static int nodeOf(const std::string& serverName); // "n2" gives 1

    void kill(int node, int signal);
    // Sends a signal to a node that goes on running (SIGSTOP, SIGCONT).
    void signal(int node, int signal) const;
    // Starts a node that was killed and waits until it is healthy.
    void restart(int node);
    [[nodiscard]] std::string logs() const;

private:
    void spawn(int node);
    void waitHealthy(int node, std::chrono::seconds limit) const;

    std::string folder;
    std::vector<LoopbackPort> clientPorts;
    std::vector<LoopbackPort> routePorts;
    std::vector<LoopbackPort> httpPorts;
    std::vector<std::unique_ptr<Process>> servers;
};
