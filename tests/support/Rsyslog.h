#pragma once

#include "tests/support/LoopbackPorts.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What a TLS server shows and asks for: the pair of a TestCertificates folder it presents
// ("server", "other", "self", ...), whether it accepts only clients with a certificate for
// client.example, and, when given, the only TLS version imtcp speaks ("TLSv1.2").
struct RsyslogTls {
    explicit RsyslogTls(std::string serverCertificate = "server", bool demandClient = false,
                        std::string protocol = "")
        : serverCertificate(std::move(serverCertificate)), demandClient(demandClient),
          protocol(std::move(protocol))
    {
    }

    std::string serverCertificate;
    bool demandClient;
    std::string protocol;
};

// A private rsyslogd for one test, run as the test's own child from a config in the test's
// folder, with every message received written to one file, one line each, by a template that
// shows where it came from and its fields (see Line). Plain, it serves imtcp, imudp and imrelp
// on 127.0.0.1 and imuxsock on a socket in the folder (never the machine's /dev/log); with TLS,
// syslog over TLS (imtcp with the ossl stream driver, RFC 5425) and RELP over TLS (imrelp,
// tls="on") with the certificates of a TestCertificates folder, the same folder. A TLS config is
// checked with rsyslogd -N1 before the first start: rsyslogd itself drops a setting it does not
// know and starts anyway.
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
        // The saver's structured data under its default SD-ID, msg@32473: the message's
        // identifier and its first attempt's time; empty where the message has none.
        std::string identifier;
        std::string firstTry;
        std::string text; // the message text, control characters escaped by rsyslog
    };

    // Writes the config into folder (which must exist and outlive this object); starts
    // nothing yet.
    explicit Rsyslog(std::string folder, std::optional<RsyslogTls> tls = std::nullopt);
    ~Rsyslog();
    Rsyslog(const Rsyslog&) = delete;
    Rsyslog& operator=(const Rsyslog&) = delete;
    Rsyslog(Rsyslog&&) = delete;
    Rsyslog& operator=(Rsyslog&&) = delete;

    // Starts rsyslogd and returns once every input listens. Throws std::runtime_error with
    // rsyslogd's own output when the config does not check or the inputs do not listen within
    // a few seconds.
    void start();
    // SIGTERM, and waits for the exit (SIGKILL after a few seconds). Nothing if not running.
    void stop();
    [[nodiscard]] bool running() const { return pid > 0; }
    // For a test that stops the server without ending it (SIGSTOP); -1 when not running.
    [[nodiscard]] pid_t processId() const { return pid; }

    // The saver's destination for a scheme, settings not included: "tcp", "udp", "relp" or
    // "unix" plain, "tls" or "relp+tls" with TLS.
    [[nodiscard]] std::string destination(const std::string& scheme) const;
    // The port of a scheme's input, as in destination.
    [[nodiscard]] int port(const std::string& scheme) const;

    // The lines received so far; a line of the file that is no record (the rest of a message
    // that held a line break) is left out.
    [[nodiscard]] std::vector<Line> lines() const;
    // Waits until at least count lines have arrived; false if limit passes first.
    [[nodiscard]] bool waitForLines(std::size_t count, std::chrono::milliseconds limit) const;
    // rsyslogd's own output, for failure messages.
    [[nodiscard]] std::string output() const;

private:
    enum class Inputs { Starting, Listening, PortTaken };
    struct Input {
        std::string scheme;
        int type; // SOCK_STREAM or SOCK_DGRAM
    };

    void pickPorts();
    void writeConfig() const;
    void check() const;
    void spawn();
    // Waits until every input listens or a port is found taken; throws when rsyslogd ends or
    // the time runs out.
    Inputs waitForInputs();
    [[nodiscard]] Inputs inputs() const;
    // What the running rsyslogd said, not the runs before it.
    [[nodiscard]] std::string ownOutput() const;
    [[nodiscard]] std::size_t indexOf(const std::string& scheme) const;
    [[nodiscard]] std::string portList() const;

    std::string folder;
    std::optional<RsyslogTls> tls;
    std::vector<Input> served;
    std::vector<LoopbackPort> reserved; // one per input in served, kept across restarts
    pid_t pid = -1;
    std::size_t started = 0; // the runs begun, each of which leaves a start record
    std::size_t outFrom = 0; // where the running rsyslogd's output begins in each file
    std::size_t internalFrom = 0;
    bool checked = false;
    mutable bool portsHandedOut = false;
};
