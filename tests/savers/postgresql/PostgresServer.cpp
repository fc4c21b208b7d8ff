/*
 * Runs a private PostgreSQL server for tests, with its data, certificates and log in one folder.
 * The constructor hands the files to the server's user, runs initdb, appends the settings and
 * starts the server, in that order because each step needs the one before. Starting, stopping and
 * crashing all pass through pgCtl, which also records the server's process id for the destructor
 * to fall back on. Every external program goes through run, which waits for it and throws unless
 * it exits with 0.
 */
#include "PostgresServer.h"

#include "Process.h"
#include "TestCertificates.h"

#include <pwd.h>
#include <sys/stat.h>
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

struct Command {
    std::string program;
    std::vector<std::string> args;
};

// program as the postgres user when the test runs as root.
Command asServerUser(const std::string& program, std::vector<std::string> args)
{
    // initdb and pg_ctl refuse to run as root, so the change of user is needed there and only
    // there.
    if (geteuid() != 0) {
        return {binaries + program, args};
    }
    // The -- ends runuser's own options, so that a following -D reaches the PostgreSQL program.
    std::vector<std::string> command{"-u", "postgres", "--", binaries + program};
    command.insert(command.end(), args.begin(), args.end());
    return {programPath("runuser"), command};
}

std::string run(const Command& command, const std::string& workDir)
{
    Process process(command.program, command.args, workDir);
    process.closeStdin();
    const std::string how = process.wait(60s);
    // A timeout lands here too, as does a death by signal. The message carries the whole command
    // line and both outputs, since callers add nothing to it.
    if (how != "exit 0") {
        std::string line = command.program;
        for (const std::string& word : command.args) {
            line += ' ' + word;
        }
        throw std::runtime_error(line + ": " + how + "\n" + process.out() + process.err());
    }
    return process.out();
}

void giveToServerUser(const std::string& path)
{
    if (geteuid() != 0) {
        return;
    }
    passwd entry{};
    // Holds the strings that entry points to, so it must live as long as entry is used.
    std::array<char, 4096> strings{};
    passwd* user = nullptr;
    // getpwnam_r returns 0 even for an unknown name and then leaves user null, so both have to be
    // tested.
    if (getpwnam_r("postgres", &entry, strings.data(), strings.size(), &user) != 0 ||
        user == nullptr || chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) {
        throw std::runtime_error("cannot give " + path + " to the postgres user");
    }
}

} // namespace

PostgresServer::PostgresServer(const std::string& folder, const std::string& certificate,
                               const std::string& key, const std::string& authority)
    : folder(folder)
{
    fs::create_directories(socketFolder());
    fs::copy_file(authority, folder + "/ca.crt");
    // As root, the test owns what it has just created; without these changes of owner the postgres
    // user could not create the data directory in the folder.
    giveToServerUser(folder);
    giveToServerUser(socketFolder());
    giveToServerUser(folder + "/ca.crt");
    copyKeyPair(certificate, key);
    run(asServerUser("initdb", {"-D", folder + "/data", "-U", "postgres", "--auth=trust", "-E",
                                "UTF8", "--no-sync"}),
        folder);
    // Appended after initdb has written the file: where a setting occurs twice, PostgreSQL takes
    // the last one.
    std::ofstream config(folder + "/data/postgresql.conf", std::ios::app);
    config << "listen_addresses = '127.0.0.1'\n"
           << "port = " << port() << "\n"
           << "unix_socket_directories = '" << socketFolder() << "'\n"
           << "ssl = on\n"
           << "ssl_cert_file = '" << folder << "/server.crt'\n"
           << "ssl_key_file = '" << folder << "/server.key'\n"
           << "ssl_ca_file = '" << folder << "/ca.crt'\n"
           << "fsync = off\n"; // the tests crash the server, not the machine
    // Flushes the settings to disk before the server reads them.
    config.close();
    start();
}

PostgresServer::~PostgresServer()
{
    // stop throws when pg_ctl fails, and an exception leaving a destructor would end the test
    // program.
    try {
        stop();
    } catch (const std::exception&) {
        killByPid();
    }
}

void PostgresServer::killByPid() const
{
    // The test for 0 or less matters because kill would then address a whole group of processes.
    // SIGQUIT asks the server for an immediate shutdown.
    if (postmaster <= 0 || kill(postmaster, SIGQUIT) != 0) {
        return; // already down
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Signal 0 delivers nothing and just tells whether the process still exists.
    while (kill(postmaster, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(postmaster, SIGKILL);
}

void PostgresServer::copyKeyPair(const std::string& certificate, const std::string& key) const
{
    for (const auto& [from, to] : {std::pair{certificate, std::string("/server.crt")},
                                   std::pair{key, std::string("/server.key")}}) {
        // Overwriting is needed by useCertificate, which replaces the pair in place.
        fs::copy_file(from, folder + to, fs::copy_options::overwrite_existing);
        giveToServerUser(folder + to);
        // PostgreSQL refuses a private key that its group or others can access.
        chmod((folder + to).c_str(), S_IRUSR | S_IWUSR);
    }
}

void PostgresServer::pgCtl(const std::string& action)
{
    // With -w, pg_ctl returns once the action is complete or 30 seconds have passed, well inside
    // the 60 that run allows.
    std::vector<std::string> args{"-D", folder + "/data", "-l", folder + "/server.log", "-w", "-t",
                                  "30"};
    if (action == "restart") {
        // An immediate stop skips the shutdown checkpoint, so the next start goes through crash
        // recovery.
        args.insert(args.end(), {"-m", "immediate"});
    }
    if (action == "stop") {
        // A fast stop disconnects clients instead of waiting for them to leave.
        args.insert(args.end(), {"-m", "fast"});
    }
    args.push_back(action);
    run(asServerUser("pg_ctl", args), folder);
    if (action != "stop") {
        // postmaster.pid's first line: the server's process, once pg_ctl -w has seen it up.
        std::ifstream pidFile(folder + "/data/postmaster.pid");
        // Read again after a restart, because the new server has another process id.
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
    copyKeyPair(certificate, key);
    // The reload comes after both files are in place. New connections get the new certificate;
    // those already open keep theirs.
    sql("postgres", "SELECT pg_reload_conf()");
}

std::string PostgresServer::sql(const std::string& database, const std::string& statement) const
{
    // ON_ERROR_STOP turns a failed statement into a nonzero exit, which run throws on. -X ignores
    // any psqlrc, and -Atq leaves bare values, so SELECT 1 returns "1" and a newline.
    return run({binaries + "psql",
                {"-h", socketFolder(), "-p", std::to_string(port()), "-U", "postgres", "-d",
                 database, "-v", "ON_ERROR_STOP=1", "-XAtq", "-c", statement}},
               folder);
}

void PostgresServer::createDatabase(const std::string& name) const
{
    // The quotes keep capitals in the name, which PostgreSQL would otherwise fold to lower case.
    sql("postgres", "CREATE DATABASE \"" + name + "\"");
}
