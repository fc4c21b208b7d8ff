/*
 * Runs PostgreSQL servers and a PgBouncer for the tests through their own command-line programs
 * and pid files. A node's data comes from initdb or from a base backup of another node; either way
 * configure() then appends the node's own settings, and start() launches the server and records
 * its process id. That id and the running flag decide how the destructor stops it. Statements go
 * through psql over the node's socket, and readiness is found by polling until a deadline.
 */
#include "tests/savers/postgresql/ReplicatedPostgres.h"

#include "tests/savers/postgresql/ServerUser.h"

#include "tests/support/Process.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string binaries = "/usr/lib/postgresql/15/bin/";

// A missing or empty file gives 0, a pid that stopProcess ignores.
pid_t firstNumberIn(const std::string& path)
{
    std::ifstream file(path);
    pid_t number = 0;
    file >> number;
    return number;
}

// Signal 0 tests whether the process exists without disturbing it; waitpid would not do, as a
// daemon is not a child of the test. One that outlasts 10 seconds gets SIGKILL. A pid of 0 or less
// must not reach kill, where it means a process group or every process.
void stopProcess(pid_t pid, int signal)
{
    if (pid <= 0 || kill(pid, signal) != 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
}

} // namespace

PostgresNode::PostgresNode(const std::string& folder, int maxConnections)
    : folder(folder), maxConnections(maxConnections)
{
    // The server does not create its socket folder, so it has to exist before the first start.
    fs::create_directories(socketFolder());
    pgtest::giveToServerUser(folder);
    pgtest::giveToServerUser(socketFolder());
}

// No exception may leave a destructor, so when pg_ctl fails the recorded process is signalled
// instead.
PostgresNode::~PostgresNode()
{
    try {
        if (running) {
            pgCtl({"stop", "-m", "immediate"});
        }
    } catch (const std::exception&) {
        killByPid();
    }
}

void PostgresNode::killByPid() const
{
    // To the postmaster SIGQUIT means an immediate shutdown, the same as pg_ctl stop -m immediate.
    stopProcess(postmaster, SIGQUIT);
}

void PostgresNode::configure()
{
    // Appended last, these win over what a base backup copied from the primary.
    std::ofstream config(folder + "/data/postgresql.conf", std::ios::app);
    // A hot standby needs max_connections at least as high as its primary's, so the nodes of a
    // pair should be built with the same value.
    config << "listen_addresses = '127.0.0.1'\n"
           << "port = " << port() << "\n"
           << "unix_socket_directories = '" << socketFolder() << "'\n"
           << "max_connections = " << maxConnections << "\n"
           << "fsync = off\n" // the tests crash servers, not the machine
           << "wal_keep_size = '64MB'\n";
}

// With -w pg_ctl waits up to 30 seconds for the action to finish, so callers can read the pid file
// or connect as soon as this returns.
void PostgresNode::pgCtl(const std::vector<std::string>& words)
{
    std::vector<std::string> args{"-D", folder + "/data", "-l", folder + "/server.log", "-w", "-t",
                                  "30"};
    args.insert(args.end(), words.begin(), words.end());
    pgtest::runAsServerUser(binaries + "pg_ctl", args, folder);
}

void PostgresNode::initPrimary()
{
    pgtest::runAsServerUser(binaries + "initdb",
                            {"-D", folder + "/data", "-U", "postgres", "--auth=trust", "-E", "UTF8",
                             "--locale=C", "--data-checksums", "--no-sync"},
                            folder);
    configure();
    start();
}

void PostgresNode::becomeStandbyOf(const PostgresNode& primary)
{
    if (running) {
        kill();
    }
    // pg_basebackup refuses a folder that is not empty. Its -R writes the standby signal file and
    // the connection to the primary, which is why a plain start() below brings up a standby.
    fs::remove_all(folder + "/data");
    pgtest::runAsServerUser(binaries + "pg_basebackup",
                            {"-D", folder + "/data", "-h", "127.0.0.1", "-p",
                             std::to_string(primary.port()), "-U", "postgres", "-R", "-X", "stream",
                             "-c", "fast", "--no-sync"},
                            folder);
    configure();
    start();
}

void PostgresNode::start()
{
    pgCtl({"start"});
    postmaster = firstNumberIn(folder + "/data/postmaster.pid");
    running = true;
}

void PostgresNode::kill()
{
    // The flag is cleared after pg_ctl returns: if it throws, the destructor still tries to stop
    // the server.
    pgCtl({"stop", "-m", "immediate"});
    running = false;
}

void PostgresNode::promote()
{
    pgCtl({"promote"});
}

void PostgresNode::requireSynchronousStandby() const
{
    sql("postgres", "ALTER SYSTEM SET synchronous_standby_names = '*'");
    sql("postgres", "SELECT pg_reload_conf()");
}

bool PostgresNode::waitForSynchronousStandby(int limitMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (sql("postgres", "SELECT count(*) FROM pg_stat_replication WHERE sync_state = "
                                "'sync' AND state = 'streaming'") == "1\n") {
                return true;
            }
        } catch (const std::runtime_error&) {
            // not up yet
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string PostgresNode::sql(const std::string& database, const std::string& statement) const
{
    // -XAtq skips psqlrc, alignment, headers and command tags, so a count of one comes back as
    // exactly "1\n", which waitForSynchronousStandby compares with.
    Process psql(binaries + "psql",
                 {"-h", socketFolder(), "-p", std::to_string(port()), "-U", "postgres", "-d",
                  database, "-v", "ON_ERROR_STOP=1", "-XAtq", "-c", statement},
                 folder);
    psql.closeStdin();
    const std::string how = psql.wait(30s);
    if (how != "exit 0") {
        throw std::runtime_error("psql " + statement + ": " + how + "\n" + psql.err());
    }
    return psql.out();
}

std::string PgBouncer::program()
{
    for (const char* path : {"/usr/sbin/pgbouncer", "/usr/bin/pgbouncer"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return "";
}

PgBouncer::PgBouncer(const std::string& folder, const std::string& database, int serverPort,
                     int poolSize, int maxClients)
    : folder(folder)
{
    pgtest::giveToServerUser(folder);
    {
        std::ofstream users(folder + "/users.txt");
        // Even with auth_type = trust PgBouncer accepts just the users listed in this file. The
        // block closes the stream, so the text is on disk before the daemon reads it.
        users << "\"postgres\" \"\"\n\"app\" \"\"\n";
    }
    {
        std::ofstream ini(folder + "/pgbouncer.ini");
        ini << "[databases]\n"
            << database << " = host=127.0.0.1 port=" << serverPort << " dbname=" << database
            << "\n[pgbouncer]\n"
            << "listen_addr = 127.0.0.1\n"
            << "listen_port = " << port() << "\n"
            << "unix_socket_dir =\n"
            << "auth_type = trust\n"
            << "auth_file = " << folder << "/users.txt\n"
            << "pool_mode = transaction\n"
            << "default_pool_size = " << poolSize << "\n"
            << "max_client_conn = " << maxClients << "\n"
            << "logfile = " << folder << "/pgbouncer.log\n"
            << "pidfile = " << folder << "/pgbouncer.pid\n";
    }
    pgtest::giveToServerUser(folder + "/users.txt");
    pgtest::giveToServerUser(folder + "/pgbouncer.ini");
    // As a daemon: it forks once it listens, and its pid file says which process to stop.
    pgtest::runAsServerUser(program(), {"-d", "-q", folder + "/pgbouncer.ini"}, folder);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        pid = firstNumberIn(folder + "/pgbouncer.pid");
        // Checking who holds the port tells this pooler from another process listening there.
        if (pid > 0 && portHolder("tcp", port(), pid) == PortHolder::Process) {
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    // The destructor does not run for an object whose constructor throws, so the daemon is stopped
    // here.
    stopProcess(pid, SIGTERM);
    throw std::runtime_error("pgbouncer did not listen on port " + std::to_string(port()));
}

PgBouncer::~PgBouncer()
{
    stopProcess(pid, SIGTERM);
}
