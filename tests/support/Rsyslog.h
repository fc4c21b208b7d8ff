#pragma once

#include "LoopbackPorts.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// A private rsyslogd for one test, run as the test's own child from a config in the test's
// folder: imtcp, imudp and imrelp on 127.0.0.1 at ports picked free, imuxsock on a socket in
// the folder (never the machine's /dev/log), and every message received written to one file,
// one line each, by a template that shows where it came from and its fields (see Line).
//
// The ports are kept from other tests for this object's life (see LoopbackPort), across
// restarts too. Something outside the tests may still take one before rsyslogd binds it:
// start() counts an input as listening only when the socket on its port is rsyslogd's own,
// and picks other ports when one is taken, unless a destination or port was handed out
// already (then it fails and says so).
class Rsyslog {
public:
    using Clock = std::chrono::steady_clock;

    // One received message, as the template writes it.
    struct Line {
        std::string input; // imtcp, imudp, imrelp or imuxsock
        int severity = -1;
        int facility = -1;
        std::string hostName;
        std::string appName;
        std::string processId;
        std::string messageId;
        std::string timestamp; // RFC 3339, as reported by the sender
        std::string text;      // the message text, control characters escaped by rsyslog
    };

    // Writes the config into folder (which must exist and outlive this object); starts
    // nothing yet.
    explicit Rsyslog(std::string folder);
    ~Rsyslog();
    Rsyslog(const Rsyslog&) = delete;
    Rsyslog& operator=(const Rsyslog&) = delete;
    Rsyslog(Rsyslog&&) = delete;
    Rsyslog& operator=(Rsyslog&&) = delete;

    // Starts rsyslogd and returns once every input listens. Throws std::runtime_error with
    // rsyslogd's own output when it does not within a few seconds.
    void start();
    // SIGTERM, and waits for the exit (SIGKILL after a few seconds). Nothing if not running.
    void stop();
    bool running() const { return pid > 0; }
    // For a test that stops the server without ending it (SIGSTOP); -1 when not running.
    pid_t processId() const { return pid; }

    // The saver's destination for a transport: "tcp", "udp", "relp" or "unix".
    std::string destination(const std::string& transport) const;
    int relpPort() const
    {
        portsHandedOut = true;
        return relp;
    }

    // The lines received so far; a line of the file that is no record (the rest of a message
    // that held a line break) is left out.
    std::vector<Line> lines() const;
    // Waits until at least count lines have arrived; false if limit passes first.
    bool waitForLines(std::size_t count, std::chrono::milliseconds limit) const;
    // rsyslogd's own output, for failure messages.
    std::string output() const;

private:
    enum class Inputs { Starting, Listening, PortTaken };

    void pickPorts();
    void writeConfig() const;
    void spawn();
    // Waits until every input listens or a port is found taken; throws when rsyslogd ends or
    // the time runs out.
    Inputs waitForInputs(std::size_t outputFrom);
    Inputs inputs(std::size_t outputFrom) const;

    std::string folder;
    int tcp = 0;
    int udp = 0;
    int relp = 0;
    std::vector<LoopbackPort> reserved; // tcp, udp and relp, kept across restarts
    pid_t pid = -1;
    mutable bool portsHandedOut = false;
};
