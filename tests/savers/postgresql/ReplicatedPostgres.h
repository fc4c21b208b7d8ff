#pragma once

#include "tests/support/LoopbackPorts.h"

#include <sys/types.h>

#include <string>
#include <vector>

// One PostgreSQL 15 server of a replicated pair, on a loopback port and a socket folder of its
// own, trusting every local connection (replication included): a primary made by initdb
// --data-checksums, or a hot standby made by pg_basebackup -R from another node. initdb,
// pg_ctl and pg_basebackup run as the postgres user when the tests run as root. Stopped with
// the object, by pg_ctl or else by its process.
class PostgresNode {
public:
    // folder must be empty and outlive the node; maxConnections as the server's setting.
    explicit PostgresNode(const std::string& folder, int maxConnections = 100);
    ~PostgresNode();
    PostgresNode(const PostgresNode&) = delete;
    PostgresNode& operator=(const PostgresNode&) = delete;
    PostgresNode(PostgresNode&&) = delete;
    PostgresNode& operator=(PostgresNode&&) = delete;

    [[nodiscard]] int port() const { return reserved.number(); }
    [[nodiscard]] std::string socketFolder() const { return folder + "/sock"; }

    // A new primary: initdb and start.
    void initPrimary();
    // Whatever data this node had is dropped; a base backup of primary becomes a standby
    // that streams from it, started.
    void becomeStandbyOf(const PostgresNode& primary);
    // pg_ctl stop -m immediate: the server dies as by a crash.
    void kill();
    // pg_ctl start again, in the role the node had.
    void start();
    // pg_ctl promote -w: the standby becomes a primary.
    void promote();
    // Every commit waits for a synchronous standby from now on (ALTER SYSTEM, reload).
    void requireSynchronousStandby() const;
    // True once a standby streams from this primary as a synchronous one, by limit.
    bool waitForSynchronousStandby(int limitMs) const;

    // psql as the postgres user over the socket; unaligned output. Throws std::runtime_error.
    std::string sql(const std::string& database, const std::string& statement) const;

private:
    void configure();
    void pgCtl(const std::vector<std::string>& words);
    void killByPid() const;

    std::string folder;
    int maxConnections;
    LoopbackPort reserved;
    pid_t postmaster = 0;
    bool running = false;
};

// A PgBouncer (Debian's pgbouncer) of its own in transaction pooling mode, on a loopback port,
// in front of one database of a server, run in the foreground as the postgres user and
// stopped by its process with the object.
class PgBouncer {
public:
    // folder must be empty and outlive the pooler; poolSize server connections at most.
    PgBouncer(const std::string& folder, const std::string& database, int serverPort, int poolSize,
              int maxClients);
    ~PgBouncer();
    PgBouncer(const PgBouncer&) = delete;
    PgBouncer& operator=(const PgBouncer&) = delete;
    PgBouncer(PgBouncer&&) = delete;
    PgBouncer& operator=(PgBouncer&&) = delete;

    static std::string program(); // empty when pgbouncer is not installed
    [[nodiscard]] int port() const { return reserved.number(); }

private:
    std::string folder;
    LoopbackPort reserved;
    pid_t pid = -1;
};
