#pragma once

#include "LoopbackPorts.h"
#include "Process.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// A private rsyslogd for one test that serves syslog over TLS (imtcp with the ossl stream
// driver, RFC 5425) and RELP over TLS (imrelp, tls="on"), both on 127.0.0.1 at ports picked
// kept for this object's life (see LoopbackPort), with the certificates of a TestCertificates
// folder. Every message received goes to one file, one line each (see Line). The config is checked
// with rsyslogd -N1 before the first start: rsyslogd itself drops a setting it does not know and
// starts anyway.
class TlsRsyslog {
public:
    using Clock = std::chrono::steady_clock;

    struct Line {
        std::string input; // imtcp or imrelp
        int severity = -1;
        std::string hostName;
        std::string appName;
        std::string processId;
        std::string text;
    };

    // serverCertificate names the pair the server shows ("server", "other", "self", ...);
    // demandClient makes it accept only clients with a certificate for client.example;
    // protocol, when given, is the only TLS version imtcp speaks ("TLSv1.2").
    TlsRsyslog(std::string folder, std::string serverCertificate, bool demandClient,
               std::string protocol = "");
    ~TlsRsyslog();
    TlsRsyslog(const TlsRsyslog&) = delete;
    TlsRsyslog& operator=(const TlsRsyslog&) = delete;
    TlsRsyslog(TlsRsyslog&&) = delete;
    TlsRsyslog& operator=(TlsRsyslog&&) = delete;

    // Returns once both inputs listen; throws std::runtime_error with rsyslogd's output when
    // the config does not check or the inputs do not listen within a few seconds.
    void start();
    // SIGTERM, and waits for the exit.
    void stop();

    // "tls://127.0.0.1:PORT" or "relp+tls://127.0.0.1:PORT", settings not included. Once a
    // port is handed out, start() no longer moves to other ports when one is taken.
    [[nodiscard]] std::string destination(const std::string& scheme) const;
    [[nodiscard]] int tlsPort() const
    {
        portsHandedOut = true;
        return tls;
    }

    // For a test that stops the server without ending it (SIGSTOP); -1 when not running.
    [[nodiscard]] pid_t processId() const { return daemon ? daemon->id() : -1; }

    [[nodiscard]] std::vector<Line> lines() const;
    [[nodiscard]] bool waitForLines(std::size_t count, std::chrono::milliseconds limit) const;
    // rsyslogd's own messages, for failure messages.
    [[nodiscard]] std::string output() const;

private:
    enum class Inputs { Starting, Listening, PortTaken };

    void pickPorts();
    void writeConfig() const;
    [[nodiscard]] Inputs inputs() const;
    // What the running rsyslogd said, not the runs before it.
    [[nodiscard]] std::string ownOutput() const;

    std::string folder;
    std::string serverCertificate;
    bool demandClient;
    std::string protocol;
    int tls = 0;
    int relp = 0;
    std::vector<LoopbackPort> reserved; // tls and relp, kept across restarts
    std::size_t internalFrom = 0;       // where the running rsyslogd's internal lines begin
    bool checked = false;
    mutable bool portsHandedOut = false;
    std::unique_ptr<Process> daemon;
};
