#pragma once

#include "tests/support/LoopbackPorts.h"

#include <sys/types.h>

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A role that must give its password over TLS on 127.0.0.1.
struct PasswordRole {
    const char* name;
    const char* method; // pg_hba.conf's: password (clear text) or scram-sha-256
};

// A private PostgreSQL 15 server for the tests, on a loopback port and a socket folder of its
// own, with TLS (the certificate given) and trust for every connection but those of
// passwordRoles: initdb and pg_ctl run as the postgres user when the tests run as root, as
// they refuse root. It logs each connection it authorizes. Stopped with the object.
class PostgresServer {
public:
    static constexpr std::array<PasswordRole, 2> passwordRoles{
        {{"clear_text_user", "password"}, {"scram_user", "scram-sha-256"}}};
    static std::string passwordOf(const PasswordRole& role);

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
    // The server's log so far.
    [[nodiscard]] std::string log() const;

private:
    void pgCtl(const std::string& action);
    // Stops the server by its process when pg_ctl could not: a failed test leaves no server.
    void killByPid() const;
    void copyKeyPair(const std::string& certificate, const std::string& key) const;

    std::string folder;
    LoopbackPort reserved;
    pid_t postmaster = 0; // of the server last started
};

// A TCP socket listening on address:port (IPv4 numeric text); throws std::runtime_error.
int tcpListener(const std::string& address, int port);

// A network namespace of its own with one address off the loopback (on a veth pair), for a
// server that must look remote: deleted with the object. Needs root and ip(8).
class NetworkNamespace {
public:
    // address is IPv4 in numeric text, e.g. "10.77.0.1"; throws std::runtime_error when the
    // namespace cannot be made.
    explicit NetworkNamespace(const std::string& address);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;
    NetworkNamespace(NetworkNamespace&&) = delete;
    NetworkNamespace& operator=(NetworkNamespace&&) = delete;

    static bool available();
    [[nodiscard]] const std::string& name() const { return label; }
    // The words that run a program inside: ip netns exec NAME.
    [[nodiscard]] std::vector<std::string> exec() const;
    // A TCP socket listening on address:port inside the namespace (made on a thread that
    // enters it; the socket stays there).
    [[nodiscard]] int listenOn(const std::string& address, int port) const;
    // A UDP socket bound there that nobody reads: a DNS server that never answers.
    [[nodiscard]] int silentUdp(const std::string& address, int port) const;

private:
    // Runs make on a thread inside the namespace and returns its descriptor.
    int inside(const std::function<int()>& make) const;

    std::string label;
};

// A PostgreSQL server as an attacker would fake one: it refuses TLS ('N' to an SSLRequest) and
// asks every client for its password in clear text. Everything the clients sent is kept.
class PasswordAskingServer {
public:
    // Serves on the listening socket fd, which it owns.
    explicit PasswordAskingServer(int fd);
    ~PasswordAskingServer();
    PasswordAskingServer(const PasswordAskingServer&) = delete;
    PasswordAskingServer& operator=(const PasswordAskingServer&) = delete;
    PasswordAskingServer(PasswordAskingServer&&) = delete;
    PasswordAskingServer& operator=(PasswordAskingServer&&) = delete;

    // What the clients sent so far, and how many connected.
    [[nodiscard]] std::string received() const;
    [[nodiscard]] int connections() const;

private:
    void serve();

    int listener;
    std::array<int, 2> stopPipe{-1, -1};
    mutable std::mutex mutex;
    std::string bytes;
    int accepted = 0;
    std::thread worker;
};
