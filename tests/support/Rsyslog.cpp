#include "Rsyslog.h"

#include "LoopbackPorts.h"
#include "ReceivedFields.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

const auto startLimit = 5s;
const auto stopLimit = 5s;
const auto pollStep = 10ms;
const std::size_t fieldCount = 9;
const int portAttempts = 5;
const char* const portTaken = "Address already in use";

bool unixSocketBound(const std::string& path)
{
    const std::string table = readFile("/proc/net/unix");
    return table.find(" " + path + "\n") != std::string::npos;
}

} // namespace

Rsyslog::Rsyslog(std::string folderPath) : folder(std::move(folderPath))
{
    pickPorts();
    writeConfig();
}

void Rsyslog::pickPorts()
{
    // The new ones are picked while the old ones are still held, so none comes back.
    std::vector<LoopbackPort> picked;
    picked.emplace_back(SOCK_STREAM);
    picked.emplace_back(SOCK_DGRAM);
    picked.emplace_back(SOCK_STREAM);
    tcp = picked[0].number();
    udp = picked[1].number();
    relp = picked[2].number();
    reserved = std::move(picked);
}

void Rsyslog::writeConfig() const
{
    const std::string sep(1, receivedSeparator);
    std::ofstream config(folder + "/rsyslog.conf");
    // NOLINTBEGIN(modernize-raw-string-literal): each line as rsyslogd reads it, one per line
    config << "global(workDirectory=\"" << folder << "\")\n"
           << "module(load=\"imtcp\")\n"
           << "module(load=\"imudp\")\n"
           << "module(load=\"imrelp\")\n"
           << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
           << "template(name=\"fields\" type=\"string\" string=\"%inputname%" << sep
           << "%syslogseverity%" << sep << "%syslogfacility%" << sep << "%hostname%" << sep
           << "%app-name%" << sep << "%procid%" << sep << "%msgid%" << sep
           << "%timereported:::date-rfc3339%" << sep << "%msg%\\n\")\n"
           << "ruleset(name=\"received\") {\n"
           << "  action(type=\"omfile\" file=\"" << folder
           << "/received.log\" template=\"fields\")\n"
           << "}\n"
           << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << tcp
           << "\" ruleset=\"received\")\n"
           << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << udp
           << "\" ruleset=\"received\")\n"
           << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << relp
           << "\" ruleset=\"received\")\n"
           << "input(type=\"imuxsock\" socket=\"" << folder
           << "/log.sock\" ruleset=\"received\")\n";
    // NOLINTEND(modernize-raw-string-literal)
    if (!config) {
        throw std::runtime_error("cannot write " + folder + "/rsyslog.conf");
    }
}

Rsyslog::~Rsyslog()
{
    stop();
}

void Rsyslog::start()
{
    if (running()) {
        return;
    }
    for (int attempt = 1;; ++attempt) {
        const std::size_t outputFrom = output().size();
        spawn();
        if (waitForInputs(outputFrom) == Inputs::Listening) {
            return;
        }
        stop();
        if (portsHandedOut || attempt == portAttempts) {
            throw std::runtime_error(
                "rsyslogd found a port of its inputs (tcp " + std::to_string(tcp) + ", udp " +
                std::to_string(udp) + ", relp " + std::to_string(relp) +
                ") taken by another process" +
                (portsHandedOut ? ", after the test was given it" : "") + ":\n" + output());
        }
        pickPorts();
        writeConfig();
    }
}

void Rsyslog::spawn()
{
    const std::string config = folder + "/rsyslog.conf";
    const std::string log = folder + "/rsyslogd.out";
    posix_spawn_file_actions_t actions{};
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes{};
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::array<std::string, 5> args = {"rsyslogd", "-n", "-iNONE", "-f", config};
    std::array<char*, args.size() + 1> argv{};
    for (std::size_t index = 0; index < args.size(); ++index) {
        argv.at(index) = args.at(index).data();
    }
    pid_t child = -1;
    const int status =
        posix_spawnp(&child, "rsyslogd", &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (status != 0) {
        throw std::runtime_error(
            "cannot start rsyslogd (Debian: apt-get install rsyslog rsyslog-relp)");
    }
    pid = child;
}

Rsyslog::Inputs Rsyslog::waitForInputs(std::size_t outputFrom)
{
    const Clock::time_point deadline = Clock::now() + startLimit;
    for (;;) {
        const Inputs state = inputs(outputFrom);
        if (state != Inputs::Starting) {
            return state;
        }
        int exitStatus = 0;
        if (waitpid(pid, &exitStatus, WNOHANG) == pid) {
            pid = -1;
            throw std::runtime_error("rsyslogd ended at start:\n" + output());
        }
        if (Clock::now() > deadline) {
            stop();
            throw std::runtime_error("rsyslogd did not listen on all its inputs within 5 s:\n" +
                                     output());
        }
        std::this_thread::sleep_for(pollStep);
    }
}

void Rsyslog::stop()
{
    if (!running()) {
        return;
    }
    kill(pid, SIGTERM);
    const Clock::time_point deadline = Clock::now() + stopLimit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(pollStep);
    }
    pid = -1;
}

Rsyslog::Inputs Rsyslog::inputs(std::size_t outputFrom) const
{
    if (output().find(portTaken, outputFrom) != std::string::npos) {
        return Inputs::PortTaken;
    }
    bool all = unixSocketBound(folder + "/log.sock");
    const std::array<std::pair<const char*, int>, 3> ports = {
        {{"tcp", tcp}, {"tcp", relp}, {"udp", udp}}};
    for (const auto& [table, port] : ports) {
        const PortHolder holder = portHolder(table, port, pid);
        if (holder == PortHolder::Another) {
            return Inputs::PortTaken;
        }
        all = all && holder == PortHolder::Process;
    }
    return all ? Inputs::Listening : Inputs::Starting;
}

std::string Rsyslog::destination(const std::string& transport) const
{
    portsHandedOut = portsHandedOut || transport != "unix";
    if (transport == "tcp") {
        return "tcp://127.0.0.1:" + std::to_string(tcp);
    }
    if (transport == "udp") {
        return "udp://127.0.0.1:" + std::to_string(udp);
    }
    if (transport == "relp") {
        return "relp://127.0.0.1:" + std::to_string(relp);
    }
    return "unix:" + folder + "/log.sock";
}

std::vector<Rsyslog::Line> Rsyslog::lines() const
{
    std::vector<Line> received;
    for (const std::vector<std::string>& fields :
         receivedRecords(folder + "/received.log", fieldCount)) {
        const std::optional<int> severity = receivedNumber(fields[1]);
        const std::optional<int> facility = receivedNumber(fields[2]);
        if (!severity || !facility) {
            continue; // no record: part of a message that held a line break of its own
        }
        Line line;
        line.input = fields[0];
        line.severity = *severity;
        line.facility = *facility;
        line.hostName = fields[3];
        line.appName = fields[4];
        line.processId = fields[5];
        line.messageId = fields[6];
        line.timestamp = fields[7];
        line.text = fields[8];
        // rsyslog keeps the blank after "app[PID]:" of the local format as part of the text.
        if (line.input == "imuxsock" && !line.text.empty() && line.text[0] == ' ') {
            line.text.erase(0, 1);
        }
        received.push_back(line);
    }
    return received;
}

bool Rsyslog::waitForLines(std::size_t count, std::chrono::milliseconds limit) const
{
    if (waitForReceived([this] { return lines().size(); }, count, limit)) {
        return true;
    }
    // Who reached the server while the lines did not come, for the failure's record.
    recordClients(folder + "/clients.log", {tcp, relp});
    return false;
}

std::string Rsyslog::output() const
{
    return readFile(folder + "/rsyslogd.out");
}
