/*
 * Runs a private rsyslogd on two loopback ports and reads back what it received. The constructor
 * picks the ports and writes the config; start() has the config checked once, launches the daemon
 * and polls until it holds both ports. While no port has been handed out, a taken one makes
 * start() pick new ports, rewrite the config and try again. Received messages go to received.log,
 * which lines() parses, while the daemon's own messages go to a separate log. stop() saves the
 * output of each run, so output() can still show it after the process object is gone.
 */
#include "TlsRsyslog.h"

#include "ReceivedFields.h"
#include "TestCertificates.h"
#include "TestSupport.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;

// Holds for each launch, not for start() as a whole. The message thrown in start() names the 5 s
// in words, so change both together.
const auto startLimit = 5s;
const auto pollStep = 10ms;
// Must equal the number of fields in the template that writeConfig() writes: input, severity, host
// name, app name, process id and message.
const std::size_t fieldCount = 6;
const int portAttempts = 5;

} // namespace

TlsRsyslog::TlsRsyslog(std::string folderPath, std::string serverCertificate, bool demandClient,
                       std::string protocol)
    : folder(std::move(folderPath)), serverCertificate(std::move(serverCertificate)),
      demandClient(demandClient), protocol(std::move(protocol))
{
    // The ports come first, since the config contains their numbers.
    pickPorts();
    writeConfig();
}

void TlsRsyslog::pickPorts()
{
    // The new ones are picked while the old ones are still held, so none comes back.
    std::vector<LoopbackPort> picked(2);
    tls = picked[0].number();
    relp = picked[1].number();
    // Releases the old ports, now that the new ones are settled.
    reserved = std::move(picked);
}

// Writes the whole file anew, so it can be called again whenever the ports change. A running
// rsyslogd is not told about it.
void TlsRsyslog::writeConfig() const
{
    const std::string authority = folder + "/ca.pem";
    const std::string cert = folder + "/" + serverCertificate + ".pem";
    const std::string key = folder + "/" + serverCertificate + ".key";
    // The template uses the separator that the reading side splits by, so the two cannot drift
    // apart.
    const std::string sep(1, receivedSeparator);
    // imtcp writes a line for each connection opened and closed, with its time, in the
    // internal log: a failure then shows whether a client came that the test did not start.
    std::ofstream config(folder + "/rsyslog-tls.conf");
    // Both inputs are bound to the ruleset "received". The action outside it belongs to the
    // default ruleset and so gets rsyslogd's internal messages, not the ones clients send. With
    // protocol "TLSv1.2" the imtcp input gets MinProtocol=TLSv1.2 and MaxProtocol=TLSv1.2, parted
    // by a backslash and an n that rsyslogd's config parser turns into a line break; imrelp is not
    // limited.
    config << "global(workDirectory=\"" << folder << "\" processInternalMessages=\"on\")\n"
           << "module(load=\"imtcp\" notifyOnConnectionOpen=\"on\"\n"
           << "  notifyOnConnectionClose=\"on\")\n"
           << "module(load=\"imrelp\" tls.tlslib=\"openssl\")\n"
           << R"(template(name="fields" type="string" string="%inputname%)" << sep
           << "%syslogseverity%" << sep << "%hostname%" << sep << "%app-name%" << sep << "%procid%"
           << sep << "%msg%\\n\")\n"
           << "ruleset(name=\"received\") {\n"
           << R"(  action(type="omfile" file=")" << folder
           << "/received.log\" template=\"fields\")\n"
           << "}\n"
           << R"(action(type="omfile" file=")" << folder << "/rsyslogd-internal.log\")\n"
           << R"(input(type="imtcp" address="127.0.0.1" port=")" << tls
           << "\" ruleset=\"received\" streamDriver.name=\"ossl\" streamDriver.mode=\"1\"\n"
           << (demandClient ? "  streamDriver.authMode=\"x509/name\" "
                              "permittedPeer=[\"client.example\"]\n"
                            : "  streamDriver.authMode=\"anon\"\n")
           // The ossl driver takes OpenSSL configuration commands in this GnuTLS-named setting.
           << (protocol.empty() ? ""
                                : "  gnutlsPriorityString=\"MinProtocol=" + protocol +
                                      "\\nMaxProtocol=" + protocol + "\"\n")
           << "  streamDriver.CAFile=\"" << authority << "\" streamDriver.CertFile=\"" << cert
           << "\" streamDriver.KeyFile=\"" << key << "\")\n"
           << R"(input(type="imrelp" address="127.0.0.1" port=")" << relp
           << "\" ruleset=\"received\" tls=\"on\"\n"
           << (demandClient ? "  tls.authMode=\"name\" tls.permittedPeer=[\"client.example\"]\n"
                            : "")
           << "  tls.caCert=\"" << authority << "\" tls.myCert=\"" << cert << "\" tls.myPrivKey=\""
           << key << "\")\n";
    if (!config) {
        throw std::runtime_error("cannot write " + folder + "/rsyslog-tls.conf");
    }
}

TlsRsyslog::~TlsRsyslog()
{
    stop();
}

void TlsRsyslog::start()
{
    // daemon stays set until stop(), even when rsyslogd has ended by itself, so a restart needs
    // stop() first.
    if (daemon) {
        return;
    }
    const std::string rsyslogd = programPath("rsyslogd");
    const std::string config = folder + "/rsyslog-tls.conf";
    // One check is enough for this object: a config written later differs only in its port
    // numbers.
    if (!checked) {
        Process check(rsyslogd, {"-N1", "-f", config}, folder);
        check.closeStdin();
        const std::string how = check.wait(10s);
        const std::string said = check.out() + check.err();
        // The output is searched as well, so a reported error counts even when the exit status is
        // 0.
        if (how != "exit 0" || said.find("error") != std::string::npos) {
            throw std::runtime_error("rsyslogd -N1 refuses the TLS config (" + how + "):\n" + said);
        }
        checked = true;
    }
    // With no port handed out, attempts 1 to 4 may each end in a move to new ports; a taken port
    // on attempt 5 throws.
    for (int attempt = 1;; ++attempt) {
        // Measured before the launch, because the log grows across runs. Otherwise an old "Address
        // already in use" would make ownOutput() condemn the new run as well.
        internalFrom = readFile(folder + "/rsyslogd-internal.log").size();
        daemon = std::make_unique<Process>(
            rsyslogd, std::vector<std::string>{"-n", "-iNONE", "-f", config}, folder);
        daemon->closeStdin();
        const Clock::time_point deadline = Clock::now() + startLimit;
        Inputs state = inputs();
        // Leaves early on PortTaken, since waiting longer would not free the port.
        while (state == Inputs::Starting && Clock::now() <= deadline) {
            std::this_thread::sleep_for(pollStep);
            state = inputs();
        }
        if (state == Inputs::Listening) {
            return;
        }
        const std::string said = output();
        stop();
        if (state == Inputs::Starting) {
            throw std::runtime_error("rsyslogd did not listen on its TLS inputs within 5 s:\n" +
                                     said);
        }
        // A port handed out may already stand in a client's settings. Moving would leave that
        // client talking to the wrong place, so the start fails instead.
        if (portsHandedOut || attempt == portAttempts) {
            throw std::runtime_error("another process took a port of rsyslogd's TLS inputs (" +
                                     std::to_string(tls) + ", " + std::to_string(relp) + "):\n" +
                                     said);
        }
        // In this order: the config is written from the numbers just picked.
        pickPorts();
        writeConfig();
    }
}

// Up once rsyslogd's own process holds both ports; a port that another process holds is
// not rsyslogd's, whatever answers there.
TlsRsyslog::Inputs TlsRsyslog::inputs() const
{
    // Needs a running daemon, as ownOutput() does.
    const pid_t pid = daemon->id();
    const PortHolder tlsHolder = portHolder("tcp", tls, pid);
    const PortHolder relpHolder = portHolder("tcp", relp, pid);
    // A taken port outweighs the state of the other one. The text search also catches a holder
    // that has let go of the port since rsyslogd failed to bind it.
    if (tlsHolder == PortHolder::Another || relpHolder == PortHolder::Another ||
        ownOutput().find("Address already in use") != std::string::npos) {
        return Inputs::PortTaken;
    }
    return tlsHolder == PortHolder::Process && relpHolder == PortHolder::Process ? Inputs::Listening
                                                                                 : Inputs::Starting;
}

void TlsRsyslog::stop()
{
    if (!daemon) {
        return;
    }
    daemon->signal(SIGTERM);
    const std::string how = daemon->wait(10s);
    // Kept in the folder, which a failed test leaves in place.
    std::ofstream(folder + "/rsyslogd.out", std::ios::app)
        << daemon->out() << daemon->err() << "[rsyslogd: " << how << "]\n";
    daemon.reset();
}

std::string TlsRsyslog::destination(const std::string& scheme) const
{
    portsHandedOut = true;
    return scheme + "://127.0.0.1:" + std::to_string(scheme == "tls" ? tls : relp);
}

std::vector<TlsRsyslog::Line> TlsRsyslog::lines() const
{
    std::vector<Line> received;
    for (const std::vector<std::string>& fields :
         receivedRecords(folder + "/received.log", fieldCount)) {
        const std::optional<int> severity = receivedNumber(fields[1]);
        if (!severity) {
            continue; // no record: part of a message that held a line break of its own
        }
        Line line;
        line.input = fields[0];
        line.severity = *severity;
        line.hostName = fields[2];
        line.appName = fields[3];
        line.processId = fields[4];
        line.text = fields[5];
        received.push_back(line);
    }
    return received;
}

bool TlsRsyslog::waitForLines(std::size_t count, std::chrono::milliseconds limit) const
{
    // Each poll reads and parses received.log again, so only lines that lines() accepts count.
    if (waitForReceived([this] { return lines().size(); }, count, limit)) {
        return true;
    }
    // Who reached the server while the lines did not come, for the failure's record.
    recordClients(folder + "/clients.log", {tls, relp});
    return false;
}

std::string TlsRsyslog::output() const
{
    std::string said = readFile(folder + "/rsyslogd-internal.log");
    said += readFile(folder + "/rsyslogd.out"); // the runs stopped before
    if (daemon) {
        said += daemon->out() + daemon->err();
    }
    return said;
}

std::string TlsRsyslog::ownOutput() const
{
    std::string said = readFile(folder + "/rsyslogd-internal.log");
    // If earlier runs left 300 bytes in the log, the first 300 are cut and only this run's lines
    // remain.
    said.erase(0, std::min(internalFrom, said.size()));
    return said + daemon->out() + daemon->err();
}
