#pragma once

#include "LoopbackPorts.h"

#include <string>
#include <sys/types.h>

// A private PostgreSQL 15 server for the tests, on a loopback port and a socket folder of its
// own, with TLS (the certificate given) and trust for every connection: initdb and pg_ctl run
// as the postgres user when the tests run as root, as they refuse root. Stopped with the
// object.
class PostgresServer {
public:
    // folder must be empty and outlive the server; certificate and key are copied in.
    PostgresServer(const std::string& folder, const std::string& certificate,
                   const std::string& key, const std::string& authority);
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;
    PostgresServer(PostgresServer&&) = delete;
    PostgresServer& operator=(PostgresServer&&) = delete;

    [[nodiscard]] int port() const { return reserved.number(); }
    [[nodiscard]] std::string socketFolder() const { return folder + "/sock"; }

    // Serves certificate and key from now on (a reload, no restart).
    void useCertificate(const std::string& certificate, const std::string& key);
    // pg_ctl restart -m immediate: the server crashes and recovers.
    void crashRestart();
    void stop();
    void start();

    // Runs statement in database as the postgres user over the socket; returns psql's
    // unaligned output. Throws std::runtime_error when psql fails.
    std::string sql(const std::string& database, const std::string& statement) const;
    // A new database of that name; the tests that must not see each other's rows take one each.
    void createDatabase(const std::string& name) const;

private:
    void pgCtl(const std::string& action);
    // Stops the server by its process when pg_ctl could not: a failed test leaves no server.
    void killByPid() const;
    void copyKeyPair(const std::string& certificate, const std::string& key) const;

    std::string folder;
    LoopbackPort reserved;
    pid_t postmaster = 0; // of the server last started
};
