/*
 * Writes a config, runs rsyslogd on it as a child process and reads back the files it logs to. The
 * constructor chooses the inputs, reserves a port for each and writes the config; start() has the
 * config checked, spawns the server and polls until the child itself holds the ports and has left
 * its start record in received.log. Received messages are parsed from that file afresh at each
 * request, so nothing about them is kept in memory. The vectors served and reserved run in
 * parallel, and one index is used for both.
 */
#include "tests/support/Rsyslog.h"

#include "tests/support/LoopbackPorts.h"
#include "tests/support/Process.h"
#include "tests/support/ReceivedFields.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;

// The message in waitForInputs() spells this out as 5 s, so the two change together.
const auto startLimit = 5s;
// The input name of rsyslogd's own messages in received.log.
const char* const internalInput = "rsyslogd";
const auto stopLimit = 5s;
const auto pollStep = 10ms;
// Must match the number of fields in the template of writeConfig(), from the input name to the
// message text; lines() picks them by position.
const std::size_t fieldCount = 11;
const int portAttempts = 5;
// The C library's English text for EADDRINUSE, looked for in rsyslogd's output.
const char* const portTaken = "Address already in use";

bool unixSocketBound(const std::string& path)
{
    const std::string table = readFile("/proc/net/unix");
    // The path ends its line in this table. With the blank before it and the line break after it,
    // only the whole path matches, not a longer one that contains it.
    return table.find(" " + path + "\n") != std::string::npos;
}

} // namespace

Rsyslog::Rsyslog(std::string folderPath, std::optional<RsyslogTls> tlsOptions)
    : folder(std::move(folderPath)), tls(std::move(tlsOptions))
{
    // The order matters: pickPorts() reserves one port per entry of served, and writeConfig()
    // needs those numbers.
    if (tls) {
        served = {{"tls", SOCK_STREAM}, {"relp+tls", SOCK_STREAM}};
    } else {
        served = {{"tcp", SOCK_STREAM}, {"udp", SOCK_DGRAM}, {"relp", SOCK_STREAM}};
    }
    pickPorts();
    writeConfig();
}

void Rsyslog::pickPorts()
{
    // The new ones are picked while the old ones are still held, so none comes back.
    std::vector<LoopbackPort> picked;
    for (const Input& input : served) {
        // The socket type goes along because TCP and UDP ports are separate: a number free for one
        // may be in use for the other.
        picked.emplace_back(input.type);
    }
    reserved = std::move(picked);
}

void Rsyslog::writeConfig() const
{
    const std::string sep(1, receivedSeparator);
    // Opening truncates the file, so each call replaces the whole config.
    std::ofstream config(folder + "/rsyslog.conf");
    // imtcp writes a line for each connection opened and closed, with its time, in the
    // internal log: a failure then shows whether a client came that the test did not start.
    // NOLINTBEGIN(modernize-raw-string-literal): each line as rsyslogd reads it, one per line
    config << "global(workDirectory=\"" << folder << "\" processInternalMessages=\"on\")\n"
           << "module(load=\"imtcp\" notifyOnConnectionOpen=\"on\"\n"
           << "  notifyOnConnectionClose=\"on\")\n"
           << (tls ? "module(load=\"imrelp\" tls.tlslib=\"openssl\")\n"
                   : "module(load=\"imudp\")\n"
                     "module(load=\"imrelp\")\n"
                     "module(load=\"imuxsock\" SysSock.Use=\"off\")\n")
           << "template(name=\"fields\" type=\"string\" string=\"%inputname%" << sep
           << "%syslogseverity%" << sep << "%syslogfacility%" << sep << "%hostname%" << sep
           << "%app-name%" << sep << "%procid%" << sep << "%msgid%" << sep
           << "%timereported:::date-rfc3339%" << sep << "%$!rfc5424-sd!msg@32473!id%" << sep
           << "%$!rfc5424-sd!msg@32473!first%" << sep
           << "%msg%\\n\")\n"
           // The saver's structured data taken apart, as doc/syslog-saver.md shows it.
           << "module(load=\"mmpstrucdata\")\n"
           << "ruleset(name=\"received\") {\n"
           << "  action(type=\"mmpstrucdata\")\n"
           << "  action(type=\"omfile\" file=\"" << folder
           << "/received.log\" template=\"fields\")\n"
           << "}\n"
           // rsyslogd opens an output file at its first message. Its TLS inputs close a
           // session's descriptor a second time as the session ends (seen with 8.2302: the
           // file's next line went into the next client's TLS stream, "wrong version number"),
           // and a file opened between the two closes is the one that goes. Its own start
           // message opens received.log before any client can come; lines() passes over it.
           << "if $programname == \"rsyslogd\" and $msg contains \"] start\" then call received\n"
           << "action(type=\"omfile\" file=\"" << folder << "/rsyslogd-internal.log\")\n";
    if (tls) {
        const std::string authority = folder + "/ca.pem";
        // For the pair "server" these are server.pem and server.key in the folder, beside the
        // authority's ca.pem.
        const std::string cert = folder + "/" + tls->serverCertificate + ".pem";
        const std::string key = folder + "/" + tls->serverCertificate + ".key";
        // A protocol of "TLSv1.2" is written as both minimum and maximum, which leaves imtcp that
        // one version; an empty one leaves the setting out. It does not touch the RELP input.
        // Without demandClient, imtcp runs with the anon mode and asks for no particular peer
        // name.
        config << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << port("tls")
               << "\" ruleset=\"received\" streamDriver.name=\"ossl\" streamDriver.mode=\"1\"\n"
               << (tls->demandClient ? "  streamDriver.authMode=\"x509/name\" "
                                       "permittedPeer=[\"client.example\"]\n"
                                     : "  streamDriver.authMode=\"anon\"\n")
               // The ossl driver takes OpenSSL configuration commands in this GnuTLS-named
               // setting.
               << (tls->protocol.empty() ? ""
                                         : "  gnutlsPriorityString=\"MinProtocol=" + tls->protocol +
                                               "\\nMaxProtocol=" + tls->protocol + "\"\n")
               << "  streamDriver.CAFile=\"" << authority << "\" streamDriver.CertFile=\"" << cert
               << "\" streamDriver.KeyFile=\"" << key << "\")\n"
               << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << port("relp+tls")
               << "\" ruleset=\"received\" tls=\"on\"\n"
               << (tls->demandClient
                       ? "  tls.authMode=\"name\" tls.permittedPeer=[\"client.example\"]\n"
                       : "")
               << "  tls.caCert=\"" << authority << "\" tls.myCert=\"" << cert
               << "\" tls.myPrivKey=\"" << key << "\")\n";
    } else {
        // All four inputs feed the same ruleset and so the same file; the input name at the head
        // of each line tells them apart.
        config << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << port("tcp")
               << "\" ruleset=\"received\")\n"
               << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << port("udp")
               << "\" ruleset=\"received\")\n"
               << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << port("relp")
               << "\" ruleset=\"received\")\n"
               << "input(type=\"imuxsock\" socket=\"" << folder
               << "/log.sock\" ruleset=\"received\")\n";
    }
    // NOLINTEND(modernize-raw-string-literal)
    if (!config) {
        throw std::runtime_error("cannot write " + folder + "/rsyslog.conf");
    }
}

Rsyslog::~Rsyslog()
{
    // Without this the server would outlive the test object and go on holding its ports.
    stop();
}

void Rsyslog::check() const
{
    // With -N1 rsyslogd checks the config and exits without serving. Process uses posix_spawn,
    // which does not search PATH, so it is given a path here, while spawn() leaves the search to
    // posix_spawnp.
    Process check(programPath("rsyslogd"), {"-N1", "-f", folder + "/rsyslog.conf"}, folder);
    check.closeStdin();
    const std::string how = check.wait(10s);
    const std::string said = check.out() + check.err();
    // An exit code of 0 is not enough: the word "error" anywhere in the output counts as a refusal
    // too.
    if (how != "exit 0" || said.find("error") != std::string::npos) {
        throw std::runtime_error("rsyslogd -N1 refuses the config (" + how + "):\n" + said);
    }
}

void Rsyslog::start()
{
    if (running()) {
        return;
    }
    if (!checked) {
        check();
        // Set only after check() has returned, so a refused config is checked again at the next
        // start.
        checked = true;
    }
    for (int attempt = 1;; ++attempt) {
        // Both logs keep the text of earlier runs. Their sizes are taken before the spawn, so that
        // ownOutput() begins exactly where this run does and an old bind failure is not taken for
        // a new one.
        outFrom = readFile(folder + "/rsyslogd.out").size();
        internalFrom = readFile(folder + "/rsyslogd-internal.log").size();
        spawn();
        // Counted only when spawn() has not thrown, since a run that never began leaves no start
        // record for inputs() to find.
        ++started;
        if (waitForInputs() == Inputs::Listening) {
            return;
        }
        // Ended before its output is read, so the message below can hold all it had to say.
        stop();
        if (portsHandedOut || attempt == portAttempts) {
            throw std::runtime_error("rsyslogd found a port of its inputs (" + portList() +
                                     ") taken by another process" +
                                     (portsHandedOut ? ", after the test was given it" : "") +
                                     ":\n" + output());
        }
        pickPorts();
        writeConfig();
    }
}

void Rsyslog::spawn()
{
    // Output goes straight to a file rather than through a Process, so no pipe has to be drained
    // while the test is busy with other things.
    const std::string config = folder + "/rsyslog.conf";
    const std::string log = folder + "/rsyslogd.out";
    posix_spawn_file_actions_t actions{};
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Standard error shares the open file, so both streams end up in one log in the order they
    // were written.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes{};
    posix_spawnattr_init(&attributes);
    // Ignored and blocked signals are inherited through exec, and Process, used by check(), has
    // the test ignore SIGPIPE. Resetting them all also makes sure that the SIGTERM from stop() is
    // not blocked from the outset.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // With -n rsyslogd stays in the foreground, so the spawned pid is the server's own: the one
    // stop() signals and inputs() compares with the holder of each port. With -iNONE it writes no
    // pid file, so it cannot clash over one with another rsyslogd.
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
        throw std::runtime_error("cannot start rsyslogd (Debian: apt-get install rsyslog "
                                 "rsyslog-relp rsyslog-openssl)");
    }
    // Set only on success, so running() stays false after a failed spawn.
    pid = child;
}

Rsyslog::Inputs Rsyslog::waitForInputs()
{
    const Clock::time_point deadline = Clock::now() + startLimit;
    for (;;) {
        // Looked at before waitpid, so a child that reported a taken port and then ended is
        // returned as PortTaken, not as ended at start.
        const Inputs state = inputs();
        if (state != Inputs::Starting) {
            return state;
        }
        int exitStatus = 0;
        if (waitpid(pid, &exitStatus, WNOHANG) == pid) {
            // waitpid has just reaped the child; with the old pid kept, the destructor's stop()
            // could signal a process that has since been given the same number.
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
    // Polled rather than waited for, so that a server which does not react can be killed. One held
    // by SIGSTOP does not act on SIGTERM until it is continued, but SIGKILL ends it even then.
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

// Up once rsyslogd's own process holds every port; a port that another process holds is not
// rsyslogd's, whatever answers there.
Rsyslog::Inputs Rsyslog::inputs() const
{
    // Looks at this run's output alone.
    if (ownOutput().find(portTaken) != std::string::npos) {
        return Inputs::PortTaken;
    }
    // The TLS config has no unix socket, so nothing is awaited for it there.
    bool all = tls || unixSocketBound(folder + "/log.sock");
    for (std::size_t index = 0; index < served.size(); ++index) {
        // A port held by another process settles the matter at once; one not yet held by rsyslogd
        // only keeps all false, and the caller asks again.
        const PortHolder holder = portHolder(served[index].type == SOCK_DGRAM ? "udp" : "tcp",
                                             reserved[index].number(), pid);
        if (holder == PortHolder::Another) {
            return Inputs::PortTaken;
        }
        all = all && holder == PortHolder::Process;
    }
    // Listening once the file is open too: one start record for each start.
    std::size_t starts = 0;
    // received.log lives on across restarts: at the third start it must hold three start records,
    // and two mean that the current run has not written its own yet.
    for (const std::vector<std::string>& fields :
         receivedRecords(folder + "/received.log", fieldCount)) {
        starts += fields[0] == internalInput ? 1U : 0U;
    }
    return all && starts >= started ? Inputs::Listening : Inputs::Starting;
}

std::size_t Rsyslog::indexOf(const std::string& scheme) const
{
    const auto found = std::find_if(served.begin(), served.end(),
                                    [&](const Input& input) { return input.scheme == scheme; });
    // Reached, for example, by "udp" on a server with TLS. The index returned is good for reserved
    // as well as for served.
    if (found == served.end()) {
        throw std::invalid_argument("this rsyslogd has no " + scheme + " input");
    }
    return static_cast<std::size_t>(found - served.begin());
}

std::string Rsyslog::portList() const
{
    std::string list;
    for (std::size_t index = 0; index < served.size(); ++index) {
        // Gives text such as "tcp 40001, udp 40002, relp 40003".
        list += (index == 0 ? "" : ", ") + served[index].scheme + " " +
                std::to_string(reserved[index].number());
    }
    return list;
}

int Rsyslog::port(const std::string& scheme) const
{
    const int number = reserved[indexOf(scheme)].number();
    portsHandedOut = true;
    return number;
}

std::string Rsyslog::destination(const std::string& scheme) const
{
    if (scheme == "unix" && !tls) {
        return "unix:" + folder + "/log.sock";
    }
    return scheme + "://127.0.0.1:" + std::to_string(port(scheme));
}

std::vector<Rsyslog::Line> Rsyslog::lines() const
{
    std::vector<Line> received;
    for (const std::vector<std::string>& fields :
         receivedRecords(folder + "/received.log", fieldCount)) {
        // receivedRecords() has dropped lines with too few separators, but a stray line may hold
        // enough of them by chance; the two number fields sort those out.
        const std::optional<int> severity = receivedNumber(fields[1]);
        const std::optional<int> facility = receivedNumber(fields[2]);
        if (!severity || !facility) {
            continue; // no record: part of a message that held a line break of its own
        }
        if (fields[0] == internalInput) {
            continue; // rsyslogd's own start, which opened the file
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
        line.identifier = fields[8];
        line.firstTry = fields[9];
        // As the last field this is the rest of the line, so a separator inside the message text
        // survives.
        line.text = fields[10];
        // rsyslog keeps the blank after "app[PID]:" of the local format as part of the text.
        if (line.input == "imuxsock" && !line.text.empty() && line.text[0] == ' ') {
            // Only one blank goes, so a message that itself begins with a blank keeps its own.
            line.text.erase(0, 1);
        }
        received.push_back(line);
    }
    return received;
}

bool Rsyslog::waitForLines(std::size_t count, std::chrono::milliseconds limit) const
{
    // Each look parses the whole file again. The count covers everything received since the file
    // began, earlier runs included, so a test that waits for more must add what it already has.
    if (waitForReceived([this] { return lines().size(); }, count, limit)) {
        return true;
    }
    // Who reached the server while the lines did not come, for the failure's record.
    std::vector<int> streams;
    for (std::size_t index = 0; index < served.size(); ++index) {
        // UDP has no connections, so only the stream ports are passed on.
        if (served[index].type == SOCK_STREAM) {
            streams.push_back(reserved[index].number());
        }
    }
    recordClients(folder + "/clients.log", streams);
    return false;
}

// Its own messages go to the internal log once it has read the config, what comes before to
// its standard output and error.
std::string Rsyslog::output() const
{
    // The two files are joined one after the other and span all runs, so the text is not in order
    // of time.
    return readFile(folder + "/rsyslogd.out") + readFile(folder + "/rsyslogd-internal.log");
}

std::string Rsyslog::ownOutput() const
{
    const std::string out = readFile(folder + "/rsyslogd.out");
    const std::string internal = readFile(folder + "/rsyslogd-internal.log");
    // substr throws when its start lies beyond the end; std::min turns a file shorter than the
    // remembered offset into empty text instead.
    return out.substr(std::min(outFrom, out.size())) +
           internal.substr(std::min(internalFrom, internal.size()));
}
